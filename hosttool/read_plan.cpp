// The read plan of a poll channel: requests for its gates, the words they
// bring back mapped to each gate, and the split after an EOT.
#include "read_plan.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace mokta {
namespace {

// A gate the plan may read as part of a block: a whole value or a bit of
// one. Blocks the user gave, format codes (a block brings the host none)
// and IFG are read as given.
bool Joinable(const Gate& gate) {
  return gate.count == 0 && !gate.IsIfg() && !gate.IsFormatCode();
}

PlannedRequest AsGiven(const Gate& gate, std::size_t index) {
  PlannedRequest request;
  request.gate = gate;
  request.asGiven = true;
  request.gates = {index};
  request.words.assign(static_cast<std::size_t>(gate.Words()), 0);
  return request;
}

}  // namespace

// Gates that cannot be joined, and every gate when joined is false, become requests as given; the
// rest are grouped by instrument, sorted by parameter and cut greedily into runs, each run covered
// by Cover.
ReadPlan::ReadPlan(std::span<const Gate> gates, bool joined, const GateCheck& check)
    : gates_(gates.begin(), gates.end()), joined_(joined) {
  std::map<int32_t, std::vector<std::size_t>> byInstrument;
  for (std::size_t g = 0; g < gates_.size(); ++g) {
    if (joined && Joinable(gates_[g])) {
      byInstrument[gates_[g].parsed.instrumentId].push_back(g);
    } else {
      requests_.push_back(AsGiven(gates_[g], g));
    }
  }
  const auto pno = [&](std::size_t g) { return gates_[g].parsed.pno; };
  for (auto& [instrument, members] : byInstrument) {
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return pno(a) < pno(b); });
    std::vector<std::size_t> run;
    for (const std::size_t g : members) {
      if (!run.empty()) {
        const int32_t first = pno(run.front());
        const int32_t last = pno(run.back());
        const int32_t size = pno(g) - first + 1;
        // The driver's block parser wants the first parameter plus the
        // block's size to be kMaxBlockSize at most.
        const bool fits = pno(g) == last || (pno(g) - last - 1 <= kMaxGapReadThrough &&
                                             first + size <= kMaxBlockSize);
        if (!fits) {
          for (PlannedRequest& request : Cover(std::move(run), check)) {
            requests_.push_back(std::move(request));
          }
          run.clear();
        }
      }
      run.push_back(g);
    }
    for (PlannedRequest& request : Cover(std::move(run), check)) {
      requests_.push_back(std::move(request));
    }
  }
  // Puts requests in the order of the first gate each serves; Cover sorted each request's gates by
  // index, so front() is the smallest.
  std::stable_sort(requests_.begin(), requests_.end(),
                   [](const PlannedRequest& a, const PlannedRequest& b) {
                     return a.gates.front() < b.gates.front();
                   });
}

std::vector<PlannedRequest> ReadPlan::Cover(std::vector<std::size_t> members,
                                            const GateCheck& check,
                                            std::span<const uint16_t> previousWords,
                                            int previousFirstPno) const {
  // members arrive sorted by parameter, so first and last are taken before the sort by index below
  // changes front() and back().
  const int32_t first = gates_[members.front()].parsed.pno;
  const int32_t last = gates_[members.back()].parsed.pno;
  std::sort(members.begin(), members.end());
  // A single gate is read with its own address, so a bit gate alone stays its own read.
  if (first == last && members.size() == 1) {
    return {AsGiven(gates_[members.front()], members.front())};
  }
  PlannedRequest request;
  request.asGiven = false;
  request.gate.address = ValueAddress(gates_[members.front()].parsed.instrumentId, first);
  // count 0 is one single read shared by gates of one parameter, such as two bits of parameter 12;
  // otherwise it is a block from first to last, 5 long for parameters 3 to 7.
  request.gate.count = first == last ? 0 : last - first + 1;
  // check fills in request.gate.parsed, whose pno GateOutcome and Split take as the request's
  // first parameter.
  if (!check(request.gate)) {
    // Not expected: the plan keeps to the parsers' limits. The gates are
    // then read as given.
    std::vector<PlannedRequest> given;
    given.reserve(members.size());
    for (const std::size_t g : members) {
      given.push_back(AsGiven(gates_[g], g));
    }
    return given;
  }
  request.gates = std::move(members);
  request.words.assign(static_cast<std::size_t>(request.gate.Words()), 0);
  // Words are carried over by parameter, not by position: a part starting at 14, cut from a block
  // read from 10, takes old word 4 as its word 0; a word outside the old range starts at 0.
  for (std::size_t k = 0; k < request.words.size(); ++k) {
    const auto previous = static_cast<long long>(first) + static_cast<long long>(k) -
                          static_cast<long long>(previousFirstPno);
    if (previous >= 0 && std::cmp_less(previous, previousWords.size())) {
      request.words[k] = previousWords[static_cast<std::size_t>(previous)];
    }
  }
  return {std::move(request)};
}

bool ReadPlan::Split(std::size_t index, const GateCheck& check) {
  if (index >= requests_.size() || requests_[index].asGiven) {
    return false;
  }
  const PlannedRequest& request = requests_[index];
  std::vector<std::size_t> members = request.gates;
  const auto pno = [&](std::size_t g) { return gates_[g].parsed.pno; };
  std::stable_sort(members.begin(), members.end(),
                   [&](std::size_t a, std::size_t b) { return pno(a) < pno(b); });
  std::vector<int32_t> pnos;
  for (const std::size_t g : members) {
    if (pnos.empty() || pnos.back() != pno(g)) {
      pnos.push_back(pno(g));
    }
  }
  // Fewer than two distinct parameters, as with several bits of one word, leave nothing to halve.
  if (pnos.size() < 2) {
    return false;
  }
  // With an odd count the lower half is the larger: for parameters 1, 2, 4, 6 and 9 the pivot is
  // 6, giving 1, 2, 4 and 6, 9; with two parameters each half gets one.
  const int32_t pivot = pnos[(pnos.size() + 1) / 2];
  const auto middle = std::partition_point(members.begin(), members.end(),
                                           [&](std::size_t g) { return pno(g) < pivot; });
  // The parts are built before the erase below, because request refers into requests_.
  std::vector<PlannedRequest> parts =
      Cover({members.begin(), middle}, check, request.words, request.gate.parsed.pno);
  for (PlannedRequest& part :
       Cover({middle, members.end()}, check, request.words, request.gate.parsed.pno)) {
    parts.push_back(std::move(part));
  }
  // The parts take the failed request's place, so the round reads them next.
  const auto at = requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(index));
  requests_.insert(at, std::make_move_iterator(parts.begin()),
                   std::make_move_iterator(parts.end()));
  return true;
}

void ReadPlan::Keep(std::size_t index, const Outcome& outcome) {
  PlannedRequest& request = requests_.at(index);
  // A failed read, or one of another length, leaves the previous words for the next read.
  if (outcome.result == 0 && outcome.values.size() == request.words.size()) {
    request.words = outcome.values;
  }
}

Outcome GateOutcome(const PlannedRequest& request, const Gate& gate, const Outcome& outcome) {
  if (request.asGiven) {
    return outcome;
  }
  Outcome own = outcome;
  // Offset of the gate's parameter in the request: for a block from 10 and a gate of parameter 13
  // it is 3, and a gate of bit 2 then gets 1 from a word of 4 and 0 from a word of 3.
  const auto offset = static_cast<std::size_t>(gate.parsed.pno - request.gate.parsed.pno);
  const uint16_t word = offset < outcome.values.size() ? outcome.values[offset] : 0;
  own.values.assign(
      1, gate.IsBit() ? static_cast<uint16_t>((word >> gate.parsed.bitNumber) & 1U) : word);
  return own;
}

}  // namespace mokta
