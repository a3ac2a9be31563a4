// The payload of a set message, checked against its gate.
#include "gateway/set_payload.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace mokta {
namespace {

// The largest format code a format-code gate takes. The same rule as the
// write command's ValueFitsGate (commands/write.cpp), kept here so that the
// payload check links without the commands; tests/hosttool/set_payload_test
// holds the two to the same answers.
constexpr uint16_t kMaxFormatCode = 4;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The text as a log may carry it: printable ASCII as it is, any other byte
// as \xHH.
std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4U];
      shown += kHex[byte & 0x0fU];
    }
  }
  return shown;
}

SetValue Refused(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

SetValue ParseSetPayload(std::string_view payload, const Gate& gate) {
  if (payload.size() > kMaxSetPayload) {
    return Refused("payload over " + std::to_string(kMaxSetPayload) + " bytes");
  }
  const std::string_view text = Trimmed(payload);
  if (text.empty()) {
    return Refused("empty payload");
  }
  if (gate.count > 0) {
    return Refused("a block cannot be written; write its gates one by one");
  }
  // from_chars alone would take a leading '-' for no unsigned type, but
  // would stop at the first non-digit and leave the rest unread: every byte
  // is checked first.
  if (!std::all_of(text.begin(), text.end(), IsDigit)) {
    return Refused("not a whole number: '" + Printable(text) + "'");
  }
  uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return Refused("out of range: a value takes 0 to 65535");
  }
  if (error != std::errc{} || end != text.data() + text.size()) {
    return Refused("not a whole number: '" + Printable(text) + "'");
  }
  if (gate.IsBit() && value > 1) {
    return Refused("a bit takes 0 or 1");
  }
  if (gate.IsFormatCode() && value > kMaxFormatCode) {
    return Refused("a format code takes 0 to 4");
  }
  return {value, {}};
}

}  // namespace mokta
