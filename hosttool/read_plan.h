// The read plan of a poll channel: which requests a round makes for its
// gates, how the words a request brings back map to each gate, and how a
// request that covered a parameter an instrument lacks is split. Pure: the
// driver is reached only through the address check it is given.
//
// Whole-value and bit gates of one instrument whose parameters lie near each
// other are read together as one block (or one single read when they share a
// parameter); every other gate (a block the user gave, a format code, IFG)
// is a request of its own, as given. Each gate still gets what a single read
// of it would have given: a whole value is its parameter's word, a bit gate
// that word's bit (0 or 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "channel.h"

namespace mokta {

// The rule for joining neighbours: two parameters of one instrument are read
// in one block when at most this many parameters that no gate asks for lie
// between them. At the default line (9600 baud 8E1) a single read costs
// about 28.5 ms, and each further value of a block 4.6 ms (its four
// characters) plus, after every eighth, about 30 ms for the ACK that asks
// for the next reply block (RTS held 15 ms, and the turnaround): about 7 ms a
// value in all. A request of its own thus costs about what four values
// cost: a gap of up to 3 is read through, a longer one split at.
constexpr int kMaxGapReadThrough = 3;

// Checks an address the plan made, as the host checks a gate (the single
// or, for count > 0, the block address parser), filling in what the driver
// made of it. False when the driver refused it.
using GateCheck = std::function<bool(Gate&)>;

struct PlannedRequest {
  // What is read: one of the poll's gates as given (asGiven), or a single
  // read or block of whole values the plan made.
  Gate gate;
  bool asGiven = true;
  // The poll's gates it serves, by their index, in the poll's order.
  std::vector<std::size_t> gates;
  // The request's words as last read (gate.Words() of them): a word the
  // instrument does not deliver keeps its value, as in the host.
  std::vector<uint16_t> words;
};

class ReadPlan {
 public:
  ReadPlan() = default;
  // Plans the reads of gates (checked, so that their parsed addresses are
  // the driver's). joined false: one request per gate, as given, in order.
  // Requests come in the order of the first gate each serves.
  ReadPlan(std::span<const Gate> gates, bool joined, const GateCheck& check);

  // Whether neighbouring gates are joined (false: gate by gate).
  [[nodiscard]] bool Joined() const { return joined_; }
  [[nodiscard]] std::size_t Size() const { return requests_.size(); }
  [[nodiscard]] const PlannedRequest& At(std::size_t index) const { return requests_.at(index); }
  [[nodiscard]] const std::vector<PlannedRequest>& Requests() const { return requests_; }

  // After the instrument answered request index with EOT (no such
  // parameter): replaces a request the plan made that covers more than one
  // parameter by two, each covering the gates of one half of its parameters,
  // and keeps that for every later round. False, and no change, when there
  // is nothing to split: the EOT is then the outcome of the request's gates.
  bool Split(std::size_t index, const GateCheck& check);

  // Keeps the words of a request that succeeded, for its next read.
  void Keep(std::size_t index, const Outcome& outcome);

 private:
  // The requests that read the given gates (of one instrument): one, or the
  // gates as given when the driver refuses the address the plan made.
  std::vector<PlannedRequest> Cover(std::vector<std::size_t> members, const GateCheck& check,
                                    std::span<const uint16_t> previousWords = {},
                                    int previousFirstPno = 0) const;

  std::vector<Gate> gates_;
  std::vector<PlannedRequest> requests_;
  bool joined_ = false;
};

// What one gate of a request gets from the request's outcome: its result,
// message, time and latency, and the value a single read of the gate gives
// (the word of its parameter, or that word's bit).
Outcome GateOutcome(const PlannedRequest& request, const Gate& gate, const Outcome& outcome);

}  // namespace mokta
