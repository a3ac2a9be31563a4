// Faults on the simulator's answers: which answer gets one (script, rate,
// aims) and what each kind does to a reply block or a write's answer.
#include "mokta/sim/faults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "mokta/wire.h"

namespace mokta::sim {
namespace {

// kAllKinds fixes both which names parse and which kinds can be drawn when no kinds are given.
constexpr std::array kAllKinds{FaultKind::Bcc,   FaultKind::Nak,     FaultKind::Soh,
                               FaultKind::Eot,   FaultKind::Silence, FaultKind::Drop,
                               FaultKind::Extra, FaultKind::Order};
constexpr std::size_t kElementSize = 4;
constexpr uint8_t kExtraByte = 0xA5;

// Trims only spaces and tabs; an all-blank piece becomes empty.
std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Calls take(piece) for each comma-separated piece, trimmed.
template <typename Take>
void ForEachPiece(std::string_view list, Take take) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    take(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) {
      break;
    }
    list.remove_prefix(comma + 1);
  }
}

// Unknown names, including pieces that are blank after trimming, throw with the list of valid
// names.
FaultKind KindOrThrow(std::string_view name) {
  const std::optional<FaultKind> kind = ParseFaultKind(name);
  if (!kind) {
    throw std::invalid_argument("unknown fault kind '" + std::string(name) +
                                "' (bcc, nak, soh, eot, silence, drop, extra, order)");
  }
  return *kind;
}

}  // namespace

// Returns "?" for a value outside the enumerators.
std::string_view FaultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Bcc:
      return "bcc";
    case FaultKind::Nak:
      return "nak";
    case FaultKind::Soh:
      return "soh";
    case FaultKind::Eot:
      return "eot";
    case FaultKind::Silence:
      return "silence";
    case FaultKind::Drop:
      return "drop";
    case FaultKind::Extra:
      return "extra";
    case FaultKind::Order:
      return "order";
  }
  return "?";
}

// Matching is exact and case-sensitive.
std::optional<FaultKind> ParseFaultKind(std::string_view name) {
  for (const FaultKind kind : kAllKinds) {
    if (FaultName(kind) == name) {
      return kind;
    }
  }
  return std::nullopt;
}

// An empty list yields no kinds, which FormatKinds and DrawKind treat as all kinds.
std::vector<FaultKind> ParseFaultKinds(std::string_view list) {
  std::vector<FaultKind> kinds;
  ForEachPiece(list, [&](std::string_view name) { kinds.push_back(KindOrThrow(name)); });
  return kinds;
}

// For example, "3:bcc, 7:nak" gives {3: bcc, 7: nak}. Numbers count answers from 1, matching Next,
// which counts before it looks up the script. A missing colon, a non-numeric or trailing
// character, a zero or a repeated answer throws.
std::map<uint64_t, FaultKind> ParseFaultScript(std::string_view script) {
  std::map<uint64_t, FaultKind> faults;
  ForEachPiece(script, [&](std::string_view entry) {
    const std::size_t colon = entry.find(':');
    const std::string_view number = Trim(entry.substr(0, colon));
    uint64_t answer = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), answer);
    if (colon == std::string_view::npos || error != std::errc{} ||
        end != number.data() + number.size() || answer == 0) {
      throw std::invalid_argument("bad fault script entry '" + std::string(entry) +
                                  "' (expected ANSWER:KIND, answers counted from 1)");
    }
    const FaultKind kind = KindOrThrow(Trim(entry.substr(colon + 1)));
    if (!faults.emplace(answer, kind).second) {
      throw std::invalid_argument("answer " + std::to_string(answer) +
                                  " given twice in the fault script: one fault per answer");
    }
  });
  return faults;
}

// An empty list reads as "all".
std::string FormatKinds(const std::vector<FaultKind>& kinds) {
  if (kinds.empty()) {
    return "all";
  }
  std::string text;
  for (const FaultKind kind : kinds) {
    if (!text.empty()) {
      text += ',';
    }
    text.append(FaultName(kind));
  }
  return text;
}

// For example, id 5 at parameter 12 with kinds bcc and nak at rate 0.25 reads "05:12 bcc,nak
// 0.25".
std::string FormatAim(const AimedFault& aim) {
  std::string text = wire::HexByte(static_cast<uint8_t>(aim.id));
  if (aim.pno) {
    text.append(":").append(std::to_string(*aim.pno));
  }
  std::array<char, 32> rate{};
  std::snprintf(rate.data(), rate.size(), "%g", aim.rate);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // chains of operator+ over short strings.
  text.append(" ").append(FormatKinds(aim.kinds)).append(" ").append(rate.data());
  return text;
}

// random_ is seeded from options_.seed, so options_ must be declared before random_ to be built
// first.
FaultPlan::FaultPlan(FaultOptions options) : options_(std::move(options)), random_(options_.seed) {}

// A rate of zero or less never draws. Dividing by 2^32 maps a 32-bit word into [0, 1), so a rate
// of 0.25 fires for about a quarter of draws and a rate of 1 or more always fires.
bool FaultPlan::Draw(double rate) {
  if (rate <= 0.0) {
    return false;
  }
  // Drawn straight from the generator's words, so that a seed means the same
  // faults with every standard library.
  const double draw = static_cast<double>(random_()) / 4294967296.0;
  return draw < rate;
}

FaultKind FaultPlan::DrawKind(const std::vector<FaultKind>& kinds) {
  if (kinds.empty()) {
    return kAllKinds[random_() % kAllKinds.size()];
  }
  return kinds[random_() % kinds.size()];
}

// Every call counts one answer, even with no answer details. A script entry wins outright without
// drawing. Next comes an aim at one of the answer's parameters, otherwise the first
// instrument-wide aim for its id. If that aim's draw fails, the global rate gets a second,
// separate draw.
std::optional<FaultKind> FaultPlan::Next(const std::optional<AnswerFor>& answer) {
  ++answers_;
  const auto scripted = options_.script.find(answers_);
  if (scripted != options_.script.end()) {
    return scripted->second;
  }
  if (answer) {
    // The aim at one of the answer's parameters before the one at its instrument.
    const AimedFault* chosen = nullptr;
    for (const AimedFault& aim : aims_) {
      if (aim.id != answer->id) {
        continue;
      }
      if (!aim.pno) {
        chosen = chosen != nullptr ? chosen : &aim;
      } else if (*aim.pno >= answer->first && *aim.pno < answer->first + answer->count) {
        chosen = &aim;
        break;
      }
    }
    if (chosen != nullptr && Draw(chosen->rate)) {
      return DrawKind(chosen->kinds);
    }
  }
  if (!Draw(options_.rate)) {
    return std::nullopt;
  }
  return DrawKind(options_.kinds);
}

void FaultPlan::SetRate(double rate, std::vector<FaultKind> kinds) {
  options_.rate = rate;
  options_.kinds = std::move(kinds);
}

// At most one aim is held per id and pno pair; an instrument-wide aim (no pno) is its own pair. A
// repeat replaces the held aim in place.
void FaultPlan::Aim(AimedFault aim) {
  for (AimedFault& held : aims_) {
    if (held.id == aim.id && held.pno == aim.pno) {
      held = std::move(aim);
      return;
    }
  }
  aims_.push_back(std::move(aim));
}

// With no pno, only the instrument-wide aim is removed; aims at single parameters stay.
bool FaultPlan::Unaim(int id, std::optional<int> pno) {
  return std::erase_if(aims_,
                       [&](const AimedFault& aim) { return aim.id == id && aim.pno == pno; }) > 0;
}

// Works on a copy. bcc flips the low bit of the last byte, which is the BCC. drop and extra act at
// the middle index, so an 11-byte block loses or gains a byte at index 5. order swaps the first
// two elements. An empty result means the kind cannot apply.
std::optional<std::vector<uint8_t>> ApplyToBlock(FaultKind kind, std::span<const uint8_t> block) {
  std::vector<uint8_t> bytes(block.begin(), block.end());
  switch (kind) {
    case FaultKind::Bcc:
      bytes.back() ^= 0x01U;
      return bytes;
    case FaultKind::Nak:
      return std::vector<uint8_t>{wire::kNak};
    case FaultKind::Soh:
      return std::vector<uint8_t>{wire::kSoh};
    case FaultKind::Eot:
      return std::vector<uint8_t>{wire::kEot};
    case FaultKind::Silence:
      return std::vector<uint8_t>{};
    case FaultKind::Drop:
      // The middle byte: an element's byte in any block with elements.
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
      return bytes;
    case FaultKind::Extra:
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), kExtraByte);
      return bytes;
    case FaultKind::Order: {
      // STX, elements, end character, BCC: two elements or more.
      if (bytes.size() < 3 + 2 * kElementSize) {
        return std::nullopt;
      }
      const auto first = bytes.begin() + 1;
      std::swap_ranges(first, first + kElementSize, first + kElementSize);
      return bytes;
    }
  }
  return std::nullopt;
}

// Only kinds that replace the whole answer apply here. A nak on an answer that is already NAK
// changes nothing, so it returns empty and the caller sends the plain answer.
std::optional<std::vector<uint8_t>> ApplyToWriteAnswer(FaultKind kind, uint8_t answer) {
  switch (kind) {
    case FaultKind::Nak:
      if (answer == wire::kNak) {
        return std::nullopt;
      }
      return std::vector<uint8_t>{wire::kNak};
    case FaultKind::Soh:
      return std::vector<uint8_t>{wire::kSoh};
    case FaultKind::Eot:
      return std::vector<uint8_t>{wire::kEot};
    case FaultKind::Silence:
      return std::vector<uint8_t>{};
    case FaultKind::Bcc:
    case FaultKind::Drop:
    case FaultKind::Extra:
    case FaultKind::Order:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mokta::sim
