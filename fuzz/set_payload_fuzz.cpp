// Fuzzes the gateway's set payloads: the input, as it is, is the payload of
// a set message for a gate of each kind (a whole value, a bit, a format
// code, the inter-frame gap, a block). Every payload must give a value the
// gate can hold or a refusal, never both, and a refusal must carry no byte a
// log line should not (control characters, DEL, non-ASCII).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "gateway/set_payload.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

mokta::Gate MakeGate(int32_t format, int32_t bitNumber, int count) {
  mokta::Gate gate;
  gate.address = "01006";
  gate.count = count;
  gate.parsed = GateAddress{1, format, 6, bitNumber,
                            bitNumber >= 0 ? LORVANT_WIDTH_BIT : LORVANT_WIDTH_WHOLE};
  return gate;
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The payload without its blanks around and its leading zeros: the decimal
// text of a value taken from it.
std::string_view Significant(std::string_view text) {
  while (!text.empty() && Blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && Blank(text.back())) {
    text.remove_suffix(1);
  }
  while (text.size() > 1 && text.front() == '0') {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mokta::Gate kGates[] = {
      MakeGate(LORVANT_FORMAT_PLAIN, LORVANT_NO_BIT, 0),
      MakeGate(LORVANT_FORMAT_PLAIN, 5, 0),
      MakeGate(LORVANT_FORMAT_CODE, LORVANT_NO_BIT, 0),
      MakeGate(LORVANT_FORMAT_CODE_MARKED, LORVANT_NO_BIT, 0),
      MakeGate(LORVANT_FORMAT_IFG, LORVANT_NO_BIT, 0),
      MakeGate(LORVANT_FORMAT_PLAIN, LORVANT_NO_BIT, 8),
  };
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (const mokta::Gate& gate : kGates) {
    const mokta::SetValue got = mokta::ParseSetPayload(payload, gate);
    Require(got.value.has_value() == got.refusal.empty());
    Require(std::all_of(got.refusal.begin(), got.refusal.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x20 && byte < 0x7f;
    }));
    if (!got.value) {
      continue;
    }
    const uint16_t value = *got.value;
    Require(gate.count == 0);
    Require(size <= mokta::kMaxSetPayload);
    Require(!gate.IsBit() || value <= 1);
    Require(!gate.IsFormatCode() || value <= 4);
    Require(Significant(payload) == std::to_string(value));
  }
  return 0;
}
