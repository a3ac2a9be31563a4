// The read plan of a poll channel: requests for its gates chosen by their
// cost on the line, the words they bring back mapped to each gate, and the
// splits after a failed request.
#include "poll/read_plan.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

namespace mokta {
namespace {

// The driver's frames: a single read request, a block read request, an
// ACK, and a reply block's characters besides its parameters.
constexpr int kSingleRequestCharacters = 5;
constexpr int kBlockRequestCharacters = 6;
constexpr int kAckCharacters = 1;
constexpr int kReplyFrameCharacters = 3;
constexpr int kCharactersPerParameter = 4;
constexpr int kParametersPerReplyBlock = 8;
// Send holds RTS at least this long after the output queue was found empty.
constexpr double kMinRtsHoldMs = 15.0;
// How far above the hold a measured turnaround must lie to be the
// instrument's own: the wire trace's times carry the sleep's own lateness.
constexpr double kHoldMarginMs = 5.0;

// A gate the plan may read as part of a request it makes: a whole value, a
// bit of one or a format code. Blocks the user gave and IFG are read as
// given.
bool Joinable(const Gate& gate) {
  return gate.count == 0 && !gate.IsIfg();
}

PlannedRequest AsGiven(const Gate& gate, std::size_t index) {
  PlannedRequest request;
  request.gate = gate;
  request.asGiven = true;
  request.gates = {index};
  request.words.assign(static_cast<std::size_t>(gate.Words()), 0);
  return request;
}

double CharacterMs(const LineOptions& line) {
  const int dataBits = line.dataBits >= 5 && line.dataBits <= 8 ? line.dataBits : 8;
  const double stopBits = line.stopBits == LORVANT_STOP_BITS_ONE_AND_HALF ? 1.5
                          : line.stopBits == LORVANT_STOP_BITS_TWO        ? 2.0
                                                                          : 1.0;
  const double bits = 1.0 + dataBits + (line.parity != kParityNone ? 1.0 : 0.0) + stopBits;
  return line.baudRate == 0 ? 0.0 : bits * 1000.0 / line.baudRate;
}

// Sorts members (gate indexes) by their parameter, keeping the gates' order
// within one; the distinct parameters, in order.
std::vector<int32_t> SortByPno(std::span<const Gate> gates, std::vector<std::size_t>& members) {
  const auto pno = [&](std::size_t g) { return gates[g].parsed.pno; };
  std::stable_sort(members.begin(), members.end(),
                   [&](std::size_t a, std::size_t b) { return pno(a) < pno(b); });
  std::vector<int32_t> pnos;
  for (const std::size_t g : members) {
    if (pnos.empty() || pnos.back() != pno(g)) {
      pnos.push_back(pno(g));
    }
  }
  return pnos;
}

}  // namespace

double LineCost::HoldMs(int sent) const {
  return std::max(kMinRtsHoldMs, (sent + 1) * characterMs);
}

double LineCost::ExchangeMs(int sent, int back) const {
  // The answer is read once RTS has dropped and its last character came.
  return gapMs + std::max(HoldMs(sent), ((sent + back) * characterMs) + turnaroundMs);
}

double LineCost::RequestMs(int parameters) const {
  double total = 0.0;
  for (int first = 0; first < parameters; first += kParametersPerReplyBlock) {
    const int inBlock = std::min(kParametersPerReplyBlock, parameters - first);
    const int sent = first > 0         ? kAckCharacters
                     : parameters == 1 ? kSingleRequestCharacters
                                       : kBlockRequestCharacters;
    total += ExchangeMs(sent, (inBlock * kCharactersPerParameter) + kReplyFrameCharacters);
  }
  return total;
}

LineCost LineCostOf(const LineOptions& line, uint16_t gapMs) {
  LineCost cost;
  cost.characterMs = CharacterMs(line);
  cost.gapMs = gapMs;
  return cost;
}

ReadPlan::ReadPlan(std::span<const Gate> gates, bool joined, const GateCheck& check,
                   const LineCost& cost)
    : gates_(gates.begin(), gates.end()), joined_(joined), cost_(cost) {
  std::map<std::pair<int32_t, bool>, std::size_t> groupOf;
  for (std::size_t g = 0; g < gates_.size(); ++g) {
    if (!joined || !Joinable(gates_[g])) {
      continue;
    }
    const auto key = std::make_pair(gates_[g].parsed.instrumentId, gates_[g].IsFormatCode());
    const auto [at, fresh] = groupOf.emplace(key, groups_.size());
    if (fresh) {
      groups_.push_back({key.first, {}, {}});
    }
    groups_[at->second].members.push_back(g);
  }
  requests_ = Build(turnaroundMs_, check);
}

double ReadPlan::TurnaroundFor(const std::map<int32_t, double>& turnaroundMs,
                               int32_t instrument) const {
  const auto found = turnaroundMs.find(instrument);
  return found != turnaroundMs.end() ? found->second : cost_.turnaroundMs;
}

std::vector<PlannedRequest> ReadPlan::Build(const std::map<int32_t, double>& turnaroundMs,
                                            const GateCheck& check) const {
  std::vector<PlannedRequest> requests;
  std::vector<bool> grouped(gates_.size(), false);
  for (std::size_t group = 0; group < groups_.size(); ++group) {
    for (const std::size_t g : groups_[group].members) {
      grouped[g] = true;
    }
    for (PlannedRequest& request :
         Cheapest(groups_[group], TurnaroundFor(turnaroundMs, groups_[group].instrument), check)) {
      request.group = static_cast<int>(group);
      requests.push_back(std::move(request));
    }
  }
  for (std::size_t g = 0; g < gates_.size(); ++g) {
    if (!grouped[g]) {
      requests.push_back(AsGiven(gates_[g], g));
    }
  }
  std::stable_sort(requests.begin(), requests.end(),
                   [](const PlannedRequest& a, const PlannedRequest& b) {
                     return a.gates.front() < b.gates.front();
                   });
  return requests;
}

std::vector<PlannedRequest> ReadPlan::Cheapest(const Group& group, double turnaroundMs,
                                               const GateCheck& check) const {
  std::vector<std::size_t> members = group.members;
  const auto pno = [&](std::size_t g) { return gates_[g].parsed.pno; };
  const std::vector<int32_t> pnos = SortByPno(gates_, members);
  // The cheapest cover of the parameters by runs, each run one request
  // from its first parameter to its last: best[j] is the cost of the first
  // j parameters, cut[j] where the last run of that cover starts.
  LineCost cost = cost_;
  cost.turnaroundMs = turnaroundMs;
  const std::size_t count = pnos.size();
  std::vector<double> best(count + 1, std::numeric_limits<double>::infinity());
  std::vector<std::size_t> cut(count + 1, 0);
  best[0] = 0.0;
  for (std::size_t j = 1; j <= count; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const int32_t size = pnos[j - 1] - pnos[i] + 1;
      // The driver's block parser wants the first parameter plus the
      // block's size to be kMaxBlockSize at most.
      if (size > 1 && pnos[i] + size > kMaxBlockSize) {
        continue;
      }
      const bool lacks = std::any_of(group.lacking.begin(), group.lacking.end(), [&](auto span) {
        return pnos[i] <= span.first && span.second <= pnos[j - 1];
      });
      if (size > 1 && lacks) {
        continue;
      }
      const double total = best[i] + cost.RequestMs(size);
      if (total < best[j]) {
        best[j] = total;
        cut[j] = i;
      }
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last) of pnos
  for (std::size_t j = count; j > 0; j = cut[j]) {
    runs.emplace_back(cut[j], j);
  }
  std::reverse(runs.begin(), runs.end());
  std::vector<PlannedRequest> requests;
  auto member = members.begin();
  for (const auto& run : runs) {
    const int32_t lastPno = pnos[run.second - 1];
    const auto end =
        std::find_if(member, members.end(), [&](std::size_t g) { return pno(g) > lastPno; });
    for (PlannedRequest& request : Cover({member, end}, check)) {
      requests.push_back(std::move(request));
    }
    member = end;
  }
  return requests;
}

std::vector<PlannedRequest> ReadPlan::Cover(std::vector<std::size_t> members,
                                            const GateCheck& check,
                                            std::span<const uint16_t> previousWords,
                                            int previousFirstPno) const {
  const auto pno = [&](std::size_t g) { return gates_[g].parsed.pno; };
  const auto [low, high] =
      std::minmax_element(members.begin(), members.end(),
                          [&](std::size_t a, std::size_t b) { return pno(a) < pno(b); });
  const int32_t first = pno(*low);
  const int32_t last = pno(*high);
  std::sort(members.begin(), members.end());
  if (first == last && members.size() == 1) {
    return {AsGiven(gates_[members.front()], members.front())};
  }
  const Gate& model = gates_[members.front()];
  PlannedRequest request;
  request.asGiven = false;
  request.gate.address =
      ValueAddress(model.parsed.instrumentId, first) + (model.IsFormatCode() ? "." : "");
  request.gate.count = first == last ? 0 : last - first + 1;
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
  for (std::size_t k = 0; k < request.words.size(); ++k) {
    const auto previous = static_cast<long long>(first) + static_cast<long long>(k) -
                          static_cast<long long>(previousFirstPno);
    if (previous >= 0 && std::cmp_less(previous, previousWords.size())) {
      request.words[k] = previousWords[static_cast<std::size_t>(previous)];
    }
  }
  return {std::move(request)};
}

bool ReadPlan::Retune(const std::map<int32_t, double>& measuredMs, const GateCheck& check) {
  // A turnaround measured at the RTS hold or just above hides under it: it
  // says only that the instrument answered within the hold, and the
  // assumption stays.
  const double hidden = cost_.HoldMs(kSingleRequestCharacters) + kHoldMarginMs;
  std::map<int32_t, double> turnaroundMs;
  for (const auto& [instrument, measured] : measuredMs) {
    if (measured > hidden) {
      turnaroundMs[instrument] = measured;
    }
  }
  const auto shape = [](const PlannedRequest& request) {
    return std::make_pair(request.gate.Label(), request.gates);
  };
  bool changed = false;
  for (std::size_t group = 0; group < groups_.size(); ++group) {
    const auto mine = [&](const PlannedRequest& r) { return r.group == static_cast<int>(group); };
    std::vector<PlannedRequest> now =
        Cheapest(groups_[group], TurnaroundFor(turnaroundMs, groups_[group].instrument), check);
    std::vector<std::pair<std::string, std::vector<std::size_t>>> planned;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> current;
    std::transform(now.begin(), now.end(), std::back_inserter(planned), shape);
    for (const PlannedRequest& request : requests_) {
      if (mine(request)) {
        current.push_back(shape(request));
      }
    }
    std::sort(planned.begin(), planned.end());
    std::sort(current.begin(), current.end());
    if (planned == current) {
      continue;
    }
    // The group's requests, splits included, give way to the new ones,
    // which keep clear of what the instrument lacks.
    std::erase_if(requests_, mine);
    std::erase_if(rejoining_, [&](const Rejoining& r) { return mine(r.whole); });
    for (PlannedRequest& request : now) {
      request.group = static_cast<int>(group);
      requests_.push_back(std::move(request));
    }
    changed = true;
  }
  turnaroundMs_ = turnaroundMs;
  if (changed) {
    SortRequests();
  }
  return changed;
}

void ReadPlan::SortRequests() {
  std::stable_sort(requests_.begin(), requests_.end(),
                   [](const PlannedRequest& a, const PlannedRequest& b) {
                     return a.gates.front() < b.gates.front();
                   });
}

bool ReadPlan::Split(std::size_t index, const GateCheck& check, SplitCause cause, long round) {
  if (index >= requests_.size()) {
    return false;
  }
  const PlannedRequest& request = requests_[index];
  if (cause == SplitCause::kNoParameter && request.group >= 0 && !request.gate.IsIfg()) {
    // What the instrument lacks lies in this span: no request made again
    // covers it whole (a single parameter: no block holds it).
    const std::pair<int32_t, int32_t> span{request.gate.parsed.pno,
                                           request.gate.parsed.pno + request.gate.Words() - 1};
    auto& lacking = groups_[static_cast<std::size_t>(request.group)].lacking;
    if (std::find(lacking.begin(), lacking.end(), span) == lacking.end()) {
      lacking.push_back(span);  // a missing gate answers EOT every round: once is enough
    }
  }
  if (request.asGiven || (cause != SplitCause::kNoParameter && request.wholeUntil > round)) {
    return false;
  }
  std::vector<std::size_t> members = request.gates;
  const auto pno = [&](std::size_t g) { return gates_[g].parsed.pno; };
  const std::vector<int32_t> pnos = SortByPno(gates_, members);
  if (pnos.size() < 2) {
    return false;
  }
  const int32_t pivot = pnos[(pnos.size() + 1) / 2];
  const auto middle = std::partition_point(members.begin(), members.end(),
                                           [&](std::size_t g) { return pno(g) < pivot; });
  std::vector<PlannedRequest> parts =
      Cover({members.begin(), middle}, check, request.words, request.gate.parsed.pno);
  for (PlannedRequest& part :
       Cover({middle, members.end()}, check, request.words, request.gate.parsed.pno)) {
    parts.push_back(std::move(part));
  }
  // A part of a split for a failure is undone with it; a first failure
  // opens a new one.
  int rejoinId = request.rejoinId;
  if (cause != SplitCause::kNoParameter && rejoinId == 0) {
    rejoinId = nextRejoinId_++;
    rejoining_.push_back(
        {request, round + kRoundsBeforeRejoin, rejoinId, round, cause == SplitCause::kNoReply});
  }
  for (PlannedRequest& part : parts) {
    part.group = request.group;
    part.rejoinId = rejoinId;
  }
  const auto at = requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(index));
  requests_.insert(at, std::make_move_iterator(parts.begin()),
                   std::make_move_iterator(parts.end()));
  return true;
}

void ReadPlan::Answered(std::size_t index) {
  const int id = requests_.at(index).rejoinId;
  for (Rejoining& rejoining : rejoining_) {
    if (rejoining.id == id) {
      rejoining.silent = false;
    }
  }
}

void ReadPlan::EndRound(long round) {
  bool undone = false;
  for (auto silent = rejoining_.begin(); silent != rejoining_.end();) {
    if (!silent->silent || silent->madeRound != round) {
      ++silent;
      continue;
    }
    const int id = silent->id;
    std::erase_if(requests_, [id](const PlannedRequest& r) { return r.rejoinId == id; });
    PlannedRequest whole = std::move(silent->whole);
    whole.wholeUntil = silent->dueRound;
    requests_.push_back(std::move(whole));
    silent = rejoining_.erase(silent);
    undone = true;
  }
  if (undone) {
    SortRequests();
  }
}

bool ReadPlan::Rejoin(long round) {
  bool rejoined = false;
  for (auto due = rejoining_.begin(); due != rejoining_.end();) {
    if (due->dueRound > round) {
      ++due;
      continue;
    }
    const int id = due->id;
    std::erase_if(requests_, [id](const PlannedRequest& r) { return r.rejoinId == id; });
    requests_.push_back(std::move(due->whole));
    due = rejoining_.erase(due);
    rejoined = true;
  }
  if (rejoined) {
    SortRequests();
  }
  return rejoined;
}

void ReadPlan::Keep(std::size_t index, const Outcome& outcome) {
  PlannedRequest& request = requests_.at(index);
  if (outcome.result == 0 && outcome.values.size() == request.words.size()) {
    request.words = outcome.values;
  }
}

double ReadPlan::CostMs() const {
  double total = 0.0;
  for (const PlannedRequest& request : requests_) {
    if (request.gate.IsIfg()) {
      continue;  // no traffic
    }
    LineCost cost = cost_;
    cost.turnaroundMs = TurnaroundFor(turnaroundMs_, request.gate.parsed.instrumentId);
    total += cost.RequestMs(request.gate.Words());
  }
  return total;
}

Outcome GateOutcome(const PlannedRequest& request, const Gate& gate, const Outcome& outcome) {
  if (request.asGiven) {
    return outcome;
  }
  Outcome own = outcome;
  const auto offset = static_cast<std::size_t>(gate.parsed.pno - request.gate.parsed.pno);
  const uint16_t word = offset < outcome.values.size() ? outcome.values[offset] : 0;
  own.values.assign(
      1, gate.IsBit() ? static_cast<uint16_t>((word >> gate.parsed.bitNumber) & 1U) : word);
  return own;
}

}  // namespace mokta
