// The read plan of a poll channel: which requests a round makes for its
// gates, how the words a request brings back map to each gate, and how a
// request that failed is split. Pure: the driver is reached only through
// the address check it is given.
//
// Whole-value and bit gates of one instrument whose parameters lie near each
// other are read together as one block (or one single read when they share a
// parameter); so are its format-code gates, as a block of format codes.
// Which neighbours are joined is chosen by what the requests cost on the
// line in force (LineCost). Every other gate (a block the user gave, IFG)
// is a request of its own, as given. Each gate still gets what a single read
// of it would have given: a whole value is its parameter's word, a bit gate
// that word's bit (0 or 1), a format code its parameter's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace mokta {

// The instrument's turnaround the plan assumes until the wire trace has
// measured it: from the end of a request to the first byte of its answer.
constexpr double kAssumedTurnaroundMs = 10.0;

// A split made after a request failed for a passing cause (no answer, a
// reply refused, the instrument's NAKs) is undone after this many rounds,
// so that a fault that passed does not leave the plan slower for ever.
constexpr long kRoundsBeforeRejoin = 20;

// What a request costs on a line, in milliseconds, as the driver makes it:
// before each frame the inter-frame gap; the frame, with RTS held for its
// time on the line and one character more but at least 15 ms; the
// instrument's turnaround; its reply block (four characters a parameter
// and three more, eight parameters a block at most); and for each further
// block an ACK frame, which waits for the gap and holds RTS as a request
// does.
struct LineCost {
  double characterMs = 11.0 / 9.6;  // one character: 9600 baud, 8 data bits, even parity, 1 stop
  double gapMs = 12.0;              // the channel's inter-frame gap
  double turnaroundMs = kAssumedTurnaroundMs;

  // How long RTS is held after a frame of sent characters.
  [[nodiscard]] double HoldMs(int sent) const;
  // One frame of sent characters and the reply of back characters.
  [[nodiscard]] double ExchangeMs(int sent, int back) const;
  // A request of parameters: 1 a single read, more a block.
  [[nodiscard]] double RequestMs(int parameters) const;
};

// The cost of the line in force: its character time from the baud rate
// and framing, and the channel's gap.
LineCost LineCostOf(const LineOptions& line, uint16_t gapMs);

// Checks an address the plan made, as the host checks a gate (the single
// or, for count > 0, the block address parser), filling in what the driver
// made of it. False when the driver refused it.
using GateCheck = std::function<bool(Gate&)>;

struct PlannedRequest {
  // What is read: one of the poll's gates as given (asGiven), or a single
  // read or block of whole values or format codes the plan made.
  Gate gate;
  bool asGiven = true;
  // The group it reads for (the gates of one instrument, values and bits
  // or format codes), and the split for a failure it is part of (0: none).
  int group = -1;
  int rejoinId = 0;
  // Not split before this round: its instrument was found silent.
  long wholeUntil = 0;
  // The poll's gates it serves, by their index, in the poll's order.
  std::vector<std::size_t> gates;
  // The request's words as last read (gate.Words() of them): a word the
  // instrument does not deliver keeps its value, as in the host.
  std::vector<uint16_t> words;
};

// Why a request is split: the instrument lacks a parameter it covered
// (EOT), which lasts; the request got no answer at all; or it failed
// otherwise (the instrument's NAKs, a reply refused). The last two may pass.
enum class SplitCause { kNoParameter, kNoReply, kFailure };

class ReadPlan {
 public:
  ReadPlan() = default;
  // Plans the reads of gates (checked, so that their parsed addresses are
  // the driver's) for a line of the given cost: for each instrument, the
  // set of requests that reads its gates in the least time, never more
  // than reading them gate by gate. joined false: one request per gate, as
  // given, in order. Requests come in the order of the first gate each
  // serves.
  ReadPlan(std::span<const Gate> gates, bool joined, const GateCheck& check,
           const LineCost& cost = {});

  // Whether neighbouring gates are joined (false: gate by gate).
  [[nodiscard]] bool Joined() const { return joined_; }
  [[nodiscard]] std::size_t Size() const { return requests_.size(); }
  [[nodiscard]] const PlannedRequest& At(std::size_t index) const { return requests_.at(index); }
  [[nodiscard]] const std::vector<PlannedRequest>& Requests() const { return requests_; }

  // Plans again with the instruments' measured turnarounds (ms, by
  // instrument id; one no longer than the RTS hold says only that the
  // instrument answered within it, and the assumed one stays), keeping
  // clear of the parameter spans that answered EOT: the requests of a group whose cheapest set
  // differs from what it reads now are replaced, together with their splits; the others stay as
  // they are. True when a request changed.
  bool Retune(const std::map<int32_t, double>& measuredMs, const GateCheck& check);

  // After request index failed: replaces a request the plan made that
  // covers more than one parameter by two, each covering the gates of one
  // half of its parameters; the parts are read next. After an EOT the split
  // lasts; after any other failure it is undone kRoundsBeforeRejoin rounds
  // after round. False, and no change, when there is nothing to split (or
  // the request is held whole, see EndRound): the failure is then the
  // outcome of the request's gates.
  bool Split(std::size_t index, const GateCheck& check, SplitCause cause = SplitCause::kNoParameter,
             long round = 0);

  // Request index got an answer (whatever it said).
  void Answered(std::size_t index);

  // After round: a split for no answer whose parts got no answer either is
  // an instrument that is silent, not one bad parameter: the request is
  // read whole again, and not split, until its split would have been
  // undone. A silent instrument thus costs one time-out per request, not
  // one per gate.
  void EndRound(long round);

  // Before round: undoes the splits for a failure whose time has come, so
  // that the request is tried whole again. True when one was undone.
  bool Rejoin(long round);

  // Keeps the words of a request that succeeded, for its next read.
  void Keep(std::size_t index, const Outcome& outcome);

  // What the plan's requests cost on its line, by the model.
  [[nodiscard]] double CostMs() const;

 private:
  // The gates the plan may join: those of one instrument and one kind.
  struct Group {
    int32_t instrument = 0;
    std::vector<std::size_t> members;
    // Parameter spans a request answered with EOT: no request the plan
    // makes again covers one whole (a single parameter: no block holds it).
    std::vector<std::pair<int32_t, int32_t>> lacking;
  };

  // A split for a failure, to be undone: the request as it was, and when.
  struct Rejoining {
    PlannedRequest whole;
    long dueRound = 0;
    int id = 0;
    long madeRound = 0;
    bool silent = false;  // made for no answer, and no part has answered since
  };

  // The cheapest requests for the given gates (of one instrument, all
  // values and bits or all format codes) at that turnaround.
  [[nodiscard]] std::vector<PlannedRequest> Cheapest(const Group& group, double turnaroundMs,
                                                     const GateCheck& check) const;
  // The requests that read the given gates (of one instrument, one kind):
  // one, or the gates as given when the driver refuses the address the plan
  // made.
  [[nodiscard]] std::vector<PlannedRequest> Cover(std::vector<std::size_t> members,
                                                  const GateCheck& check,
                                                  std::span<const uint16_t> previousWords = {},
                                                  int previousFirstPno = 0) const;
  // The plan's requests of every group at the given turnarounds.
  [[nodiscard]] std::vector<PlannedRequest> Build(const std::map<int32_t, double>& turnaroundMs,
                                                  const GateCheck& check) const;
  [[nodiscard]] double TurnaroundFor(const std::map<int32_t, double>& turnaroundMs,
                                     int32_t instrument) const;
  void SortRequests();

  std::vector<Gate> gates_;
  std::vector<Group> groups_;
  std::vector<PlannedRequest> requests_;
  bool joined_ = false;
  LineCost cost_;
  std::map<int32_t, double> turnaroundMs_;
  std::vector<Rejoining> rejoining_;
  int nextRejoinId_ = 1;
};

// What one gate of a request gets from the request's outcome: its result,
// message, time and latency, and the value a single read of the gate gives
// (the word of its parameter, or that word's bit).
Outcome GateOutcome(const PlannedRequest& request, const Gate& gate, const Outcome& outcome);

}  // namespace mokta
