// The payload of a set message: the value a gateway client asks a gate to
// take, checked before anything is sent on the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"

namespace mokta {

// The longest payload a set message may carry; a longer one is refused
// unread.
constexpr std::size_t kMaxSetPayload = 32;

// A set payload checked against its gate: the value to write, or why the
// payload is refused (nothing is written then).
struct SetValue {
  std::optional<uint16_t> value;
  std::string refusal;
};

// A decimal whole number, nothing else (no sign, no fraction, no exponent,
// no hexadecimal; ASCII spaces, tabs and line ends around it are left out):
// 0 to 65535 for a whole value, 0 or 1 for a bit gate, 0 to 4 for a format
// code. A block takes no write. A refusal quotes the payload with any byte
// outside printable ASCII as \xHH, so that a log line carries no control
// characters.
SetValue ParseSetPayload(std::string_view payload, const Gate& gate);

}  // namespace mokta
