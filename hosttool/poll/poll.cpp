// poll: one thread per channel reads its gates round after round, and the
// calling thread shows them (live table or stream) and the figures at the end.
#include "poll/poll.h"

#include <kyrpro/kyrpro.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/wire_trace.h"
#include "poll/poll_live.h"
#include "poll/poll_rows.h"
#include "poll/poll_statistics.h"
#include "poll/read_plan.h"
#include "poll/reconnect.h"

namespace mokta {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedraw = std::chrono::milliseconds(500);

// A channel's port as its Reconnector sees it. While the port stays lost,
// each gate gets a row when an attempt to reopen it fails (and once at the
// start when the port was missing), with result kResultPortLost and no
// latency: no request is made on a lost port.
class PollPort final : public ReconnectPort {
 public:
  PollPort(ChannelState& state, const Report* stream, OutputFormat format, bool quiet,
           const long& round, PollListener* listener)
      : state_(state),
        stream_(stream),
        format_(format),
        quiet_(quiet),
        round_(round),
        listener_(listener) {}

  [[nodiscard]] bool Lost() const override { return state_.channel->Lost(); }

  // The driver's operator line of a failed attempt ("ReOpenCom() open COM
  // port failed", "ColdStart() error opening COM port") is shown for the
  // first attempt of a loss only; the attempts after it are told by the
  // gates' rows, one per back-off step. Lines of other levels are shown as
  // asked. The port's return is told once.
  bool Reopen(std::string* problem, bool repeat) override {
    const bool openedBefore = state_.channel->EverOpened();
    bool opened = false;
    {
      const MessageLog::Hold hold(repeat ? KYRPRO_LEVEL_OPERATOR : 0);
      opened = state_.channel->Reopen();
    }
    if (!opened) {
      *problem = state_.channel->Problem();
      return false;
    }
    std::fprintf(stderr, "mokta: port %s %s; polling on\n", state_.plan.line.port.c_str(),
                 openedBefore ? "reopened" : "opened");
    if (listener_ != nullptr) {
      listener_->PortChanged(state_, PortStatus::kOk);
    }
    return true;
  }

  void StillLost(const std::string& problem, std::chrono::milliseconds retryIn) override {
    Outcome outcome;
    outcome.startedAt = std::chrono::system_clock::now();
    outcome.result = kResultPortLost;
    outcome.latencyMs = -1;
    outcome.message = "port lost: " + problem + "; " + RetryInText(retryIn);
    if (listener_ != nullptr) {
      listener_->PortChanged(state_, PortStatus::kReconnecting);
    }
    for (std::size_t g = 0; g < state_.gates.size(); ++g) {
      GateState& gate = state_.gates[g];
      {
        const std::scoped_lock lock(state_.mutex);
        gate.ShowLost(outcome);
      }
      if (stream_ != nullptr) {
        StreamRow(*stream_, format_, quiet_, state_.plan.line.port, gate.gate, round_, outcome,
                  WireFigures{});
      }
      if (listener_ != nullptr) {
        listener_->GateDone(state_, g, outcome);
      }
    }
  }

 private:
  ChannelState& state_;
  const Report* stream_;
  OutputFormat format_;
  bool quiet_;
  const long& round_;
  PollListener* listener_;
};

// Where a channel's readings go: the wire trace they are measured by, the
// stream they are printed on (null: the live table shows them, or nothing
// does), and the listener told of them (null: none).
struct RoundOutput {
  WireTrace* trace = nullptr;
  const Report* stream = nullptr;
  OutputFormat format = OutputFormat::kTable;
  bool quiet = false;
  PollListener* listener = nullptr;
};

SplitCause SplitCauseOf(const Outcome& outcome) {
  if (outcome.noParameter) {
    return SplitCause::kNoParameter;
  }
  return outcome.result == kResultNoReply ? SplitCause::kNoReply : SplitCause::kFailure;
}

// Each gate of a request takes its own outcome from it, into its state and
// onto the stream.
void RecordGates(ChannelState& state, const PlannedRequest& request, const Outcome& outcome,
                 const WireFigures& wire, const RoundOutput& output, long round) {
  for (const std::size_t g : request.gates) {
    GateState& gate = state.gates[g];
    const Outcome own = GateOutcome(request, gate.gate, outcome);
    {
      const std::scoped_lock lock(state.mutex);
      gate.Record(own, wire.TurnaroundMs());
    }
    if (output.stream != nullptr) {
      StreamRow(*output.stream, output.format, output.quiet, state.plan.line.port, gate.gate, round,
                own, wire);
    }
    if (output.listener != nullptr) {
      output.listener->GateDone(state, g, own);
    }
  }
}

// One round of the read plan, one request at a time: a gate as given, or a
// block or single read of neighbouring gates, whose words each gate takes
// its own value from. The turnarounds measured go to measured, unless null.
// True when the round ran to its end, false when stop cut it short.
bool ReadRound(ChannelState& state, const RoundOutput& output, long round, const GateCheck& check,
               const std::atomic<bool>& stop, std::map<int32_t, std::vector<double>>* measured) {
  std::size_t r = 0;
  while (r < state.readPlan.Size() && !stop) {
    if (output.listener != nullptr) {
      output.listener->Between(state);
    }
    const PlannedRequest request = state.readPlan.At(r);  // a split replaces it
    const Outcome outcome = state.channel->Read(request.gate, request.words);
    WireFigures wire;
    if (output.trace != nullptr) {
      wire = output.trace->Collect(state.channel->PortHandle());
    }
    if (wire.TurnaroundMs() >= 0 && measured != nullptr) {
      (*measured)[request.gate.parsed.instrumentId].push_back(wire.TurnaroundMs());
    }
    // IFG makes no traffic, and a lost port answers without a call (and
    // without a latency): neither is a request on the line.
    const bool onTheLine = !request.gate.IsIfg() && outcome.latencyMs >= 0;
    if (onTheLine) {
      const std::scoped_lock lock(state.mutex);
      ++state.requests;
      ++state.roundRequests;
    }
    if (onTheLine && outcome.result != kResultNoReply) {
      state.readPlan.Answered(r);
    }
    // A request the plan made that failed is split in halves, and the
    // parts read at once, so that one bad parameter does not fail its
    // neighbours.
    if (onTheLine && outcome.result > 0 &&
        state.readPlan.Split(r, check, SplitCauseOf(outcome), round)) {
      continue;
    }
    state.readPlan.Keep(r, outcome);
    RecordGates(state, request, outcome, wire, output, round);
    ++r;
  }
  state.readPlan.EndRound(round);
  return r >= state.readPlan.Size();
}

// A round the lost port kept from the line: each gate fails it.
void MissRound(ChannelState& state) {
  const std::scoped_lock lock(state.mutex);
  for (GateState& gate : state.gates) {
    gate.MissRound();
  }
}

// The first round's measured turnarounds, their median by instrument,
// replace the one the plan assumed.
void TellTurnarounds(ChannelState& state, std::map<int32_t, std::vector<double>>& measured,
                     const GateCheck& check) {
  std::map<int32_t, double> medians;
  for (auto& [instrument, samples] : measured) {
    std::sort(samples.begin(), samples.end());
    medians[instrument] = samples[samples.size() / 2];
  }
  state.readPlan.Retune(medians, check);
}

void PollChannelThread(ChannelState& state, const PollConfig& config, const RoundOutput& output,
                       const std::atomic<bool>& stop) {
  const auto interval = std::chrono::milliseconds(config.intervalMs);
  const GateCheck check = [&state](Gate& gate) { return state.channel->Check(gate); };
  PollListener* const listener = output.listener;
  std::function<void()> idle;
  if (listener != nullptr) {
    idle = [listener, &state] { listener->Between(state); };
  }
  long round = 1;
  // The instruments' turnarounds as the wire trace measured them, by id,
  // until the plan has been told.
  std::map<int32_t, std::vector<double>> measured;
  bool told = false;
  PollPort port(state, output.stream, output.format, output.quiet, round, listener);
  Reconnector reconnector(state.connection, state.mutex, RealTime(), port);
  std::chrono::milliseconds missingRetry{-1};
  {
    const std::scoped_lock lock(state.mutex);
    if (state.connection.Lost()) {  // the port did not open at the start
      missingRetry = state.connection.RetryIn(Clock::now());
    }
  }
  if (listener != nullptr) {
    listener->PortChanged(state, missingRetry.count() >= 0 ? PortStatus::kLost : PortStatus::kOk);
  }
  if (missingRetry.count() >= 0) {
    port.StillLost(state.channel->Problem(), missingRetry);
  }
  for (; !stop && (config.rounds == 0 || round <= config.rounds); ++round) {
    const auto start = Clock::now();
    {
      const std::scoped_lock lock(state.mutex);
      ++state.rounds;
      state.roundRequests = 0;
    }
    // A lost port makes no requests: its rounds pass (and count, each a
    // failure of every gate), and it is tried again as the back-off says,
    // also in the middle of a round's wait.
    bool finished = true;
    if (reconnector.BeforeRound()) {
      // A split made for a failure is tried whole again when its time came.
      state.readPlan.Rejoin(round);
      finished = ReadRound(state, output, round, check, stop, told ? nullptr : &measured);
      if (!told && !measured.empty()) {
        TellTurnarounds(state, measured, check);
        told = true;
      }
    } else {
      MissRound(state);
    }
    if (listener != nullptr && state.channel->Lost()) {
      listener->PortChanged(state, PortStatus::kLost);
    }
    if (finished) {
      const std::scoped_lock lock(state.mutex);
      state.fullRoundRequests = state.roundRequests;
    }
    if (config.rounds != 0 && round == config.rounds) {
      break;
    }
    reconnector.WaitUntil(start + interval, stop, idle);
  }
  state.channel->Stop();
  const std::scoped_lock lock(state.mutex);
  state.done = true;
}

// A channel's gates, checked by the driver's parsers through its channel.
// An exit code when one is refused or none (kExitOk when all are taken).
int AddGates(ChannelState& state, const PollChannel& configured) {
  for (std::size_t g = 0; g < configured.gates.size(); ++g) {
    const std::string& text = configured.gates[g];
    const std::string origin = g < configured.gateOrigins.size() ? configured.gateOrigins[g] : "";
    std::string problem;
    auto gate = GateFromText(text, &problem);
    if (!gate) {
      std::fprintf(stderr, "mokta: %s%s\n", origin.c_str(), problem.c_str());
      return kExitUsage;
    }
    if (!state.channel->Check(*gate)) {
      std::fprintf(stderr, "mokta: %saddress %s refused: %s\n", origin.c_str(), text.c_str(),
                   state.channel->Problem().c_str());
      return kExitRefused;
    }
    if (gate->IsIfg() && gate->count > 0) {
      std::fprintf(stderr,
                   "mokta: %s%s: IFG, the inter-frame gap, is one pseudo-gate; it has no block\n",
                   origin.c_str(), text.c_str());
      return kExitUsage;
    }
    GateState gateState;
    gateState.gate = *gate;
    gateState.values.assign(static_cast<std::size_t>(gate->Words()), 0);
    state.gates.push_back(std::move(gateState));
  }
  return kExitOk;
}

// Sets up every channel on this thread, so that port aliases go into the
// environment before any channel thread runs: its gates checked, its port
// started, its read plan made. An exit code when the poll cannot start.
int SetUpChannels(const DriverLibrary& driver, const PollConfig& config,
                  std::vector<std::unique_ptr<ChannelState>>& channels) {
  int alias = kFirstPortAlias;
  for (const PollChannel& configured : config.channels) {
    auto state = std::make_unique<ChannelState>();
    state->plan = configured;
    state->channel = std::make_unique<HostChannel>(driver, configured.line, alias++);
    // Every gate checked first (the parsers need no port), so that a bad
    // argument is said as such, whatever the port does.
    if (const int refused = AddGates(*state, configured); refused != kExitOk) {
      return refused;
    }
    if (!state->channel->Start()) {
      // A poll of one channel for a set number of rounds has nothing to
      // wait for: it stops at once. Any other polls the channels whose
      // ports opened, and tries the missing one again and again.
      if (config.channels.size() == 1 && config.rounds != 0) {
        std::fprintf(stderr, "mokta: %s\n", state->channel->Problem().c_str());
        return kExitPort;
      }
      std::fprintf(stderr, "mokta: %s; polling on, the port tried again %s\n",
                   state->channel->Problem().c_str(), DescribeBackOff().c_str());
      state->connection.MissingAtStart(Clock::now());
    }
    std::vector<Gate> gates;
    for (const GateState& gate : state->gates) {
      gates.push_back(gate.gate);
    }
    state->readPlan = ReadPlan(
        gates, config.plan, [&state](Gate& gate) { return state->channel->Check(gate); },
        LineCostOf(configured.line, state->channel->GapMs()));
    channels.push_back(std::move(state));
  }
  return kExitOk;
}

// Redraws the live table until every channel is done (or stop is set).
void ShowLive(std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
              Clock::time_point started, const std::atomic<bool>& stop) {
  for (;;) {
    DrawLive(channels, config, started, false);
    const bool allDone = std::all_of(channels.begin(), channels.end(), [](auto& channel) {
      const std::scoped_lock lock(channel->mutex);
      return channel->done;
    });
    if (allDone) {
      return;
    }
    for (auto waited = Clock::duration::zero(); waited < kRedraw && !stop; waited += kStopLook) {
      std::this_thread::sleep_for(kStopLook);
    }
  }
}

}  // namespace

bool LiveFits(OutputFormat format, std::optional<bool> live) {
  if (format == OutputFormat::kTable || !live.value_or(false)) {
    return true;
  }
  std::fprintf(stderr, "mokta: --live draws a table for people: leave out --format %s or --live\n",
               format == OutputFormat::kCsv ? "csv" : "json");
  return false;
}

int RunPoll(const DriverLibrary& driver, const PollConfig& config, OutputFormat format,
            PollView view, WireTrace* trace, const std::atomic<bool>& stop,
            PollListener* listener) {
  const bool live = view == PollView::kLive;
  const bool quiet = view == PollView::kQuiet;
  const bool silent = view == PollView::kSilent;
  std::vector<std::unique_ptr<ChannelState>> channels;
  if (const int failed = SetUpChannels(driver, config, channels); failed != kExitOk) {
    return failed;
  }
  const Report stream(StreamColumns());
  const bool streaming = !live && !silent;
  if (streaming && !quiet && format == OutputFormat::kCsv) {
    stream.PrintCsvHeader(stdout);
  }
  if (listener != nullptr) {
    listener->Started(channels);
  }
  const auto started = Clock::now();
  const RoundOutput output{trace, streaming ? &stream : nullptr, format, quiet, listener};
  std::vector<std::thread> threads;
  threads.reserve(channels.size());
  for (auto& channel : channels) {
    threads.emplace_back(PollChannelThread, std::ref(*channel), std::cref(config),
                         std::cref(output), std::cref(stop));
  }
  if (live) {
    ShowLive(channels, config, started, stop);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (listener != nullptr) {
    listener->Stopped(channels);
  }
  if (live) {
    DrawLive(channels, config, started, true);  // the statistics follow
  }
  if (!quiet) {
    PrintStatistics(channels, started, format == OutputFormat::kTable && !silent ? stdout : stderr);
  }
  int exitCode = kExitOk;
  for (auto& channel : channels) {
    for (const GateState& gate : channel->gates) {
      exitCode = std::max(exitCode, gate.worstExit);
    }
  }
  return exitCode;
}

}  // namespace mokta
