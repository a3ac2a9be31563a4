// poll: one thread per channel reads its gates round after round, and the
// calling thread shows them (live table or stream) and the figures at the end.
#include "poll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exit_codes.h"
#include "poll_live.h"
#include "poll_rows.h"
#include "poll_statistics.h"
#include "wire_trace.h"

namespace mokta {
namespace {

using Clock = std::chrono::steady_clock;

// The live table is redrawn every half second while the channel threads run.
constexpr auto kRedraw = std::chrono::milliseconds(500);
// Waits are cut into slices of this length, so a stop request is seen within about 50 ms, both in
// a channel's wait between rounds and in the redraw wait.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Runs one channel's rounds on its own thread, reading its gates one after another so that a
// channel's requests never overlap. It ends by stopping the channel and then setting done under
// the mutex, which is what the live loop waits for.
void PollChannelThread(ChannelState& state, const PollConfig& config, WireTrace* trace,
                       const std::atomic<bool>& stop, const Report* stream, OutputFormat format,
                       bool quiet) {
  const auto interval = std::chrono::milliseconds(config.intervalMs);
  // A rounds value of 0 runs until stop; for example, rounds = 3 runs rounds 1, 2 and 3.
  for (long round = 1; !stop && (config.rounds == 0 || round <= config.rounds); ++round) {
    const auto start = Clock::now();
    for (GateState& gate : state.gates) {
      // Stop is checked between gates, so a round can end part way, but a read already started is
      // let finish.
      if (stop) {
        break;
      }
      const Outcome outcome = state.channel->Read(gate.gate, gate.values);
      WireFigures wire;
      if (trace != nullptr) {
        // Figures are collected right after each read on this channel's port handle, so they go
        // with the transaction just made.
        wire = trace->Collect(state.channel->PortHandle());
      }
      {
        // The drawing thread and the statistics read the gate's state, so recording happens under
        // the channel's mutex.
        const std::scoped_lock lock(state.mutex);
        gate.Record(outcome, wire.TurnaroundMs());
      }
      if (stream != nullptr) {
        StreamRow(*stream, format, quiet, state.plan.line.port, gate.gate, round, outcome, wire);
      }
    }
    // The last round skips the wait, so the thread ends without idling for a further interval.
    if (config.rounds != 0 && round == config.rounds) {
      break;
    }
    // The interval counts from the round's start, so the time spent reading is part of it. For
    // example, a 1000 ms interval after 300 ms of reads sleeps about 700 ms in 50 ms slices. The
    // min trims the last slice, and a round longer than the interval does not wait at all.
    while (!stop && Clock::now() - start < interval) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(kStopCheck, interval - (Clock::now() - start)));
    }
  }
  state.channel->Stop();
  const std::scoped_lock lock(state.mutex);
  state.done = true;
}

}  // namespace

int RunPoll(const DriverLibrary& driver, const PollConfig& config, OutputFormat format,
            PollView view, WireTrace* trace, const std::atomic<bool>& stop) {
  const bool live = view == PollView::kLive;
  const bool quiet = view == PollView::kQuiet;
  std::vector<std::unique_ptr<ChannelState>> channels;
  int exitCode = kExitOk;
  int alias = kFirstPortAlias;
  // Every channel is set up on this thread: port aliases go into the
  // environment before any channel thread runs.
  for (const PollChannel& configured : config.channels) {
    auto state = std::make_unique<ChannelState>();
    state->plan = configured;
    state->channel = std::make_unique<HostChannel>(driver, configured.line, alias++);
    // A channel that cannot start ends the whole poll with kExitPort before any thread is started.
    if (!state->channel->Start()) {
      std::fprintf(stderr, "mokta: %s\n", state->channel->Problem().c_str());
      return kExitPort;
    }
    for (std::size_t g = 0; g < configured.gates.size(); ++g) {
      const std::string& text = configured.gates[g];
      // A gate without an origin, as given on the command line, gets an empty prefix in messages.
      const std::string origin = g < configured.gateOrigins.size() ? configured.gateOrigins[g] : "";
      std::string problem;
      auto gate = GateFromText(text, &problem);
      if (!gate) {
        std::fprintf(stderr, "mokta: %s%s\n", origin.c_str(), problem.c_str());
        return kExitUsage;
      }
      if (!state->channel->Check(*gate)) {
        std::fprintf(stderr, "mokta: %saddress %s refused: %s\n", origin.c_str(), text.c_str(),
                     state->channel->Problem().c_str());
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
      // The values are sized to the gate's word count so that Read fills them in place.
      gateState.values.assign(static_cast<std::size_t>(gate->Words()), 0);
      state->gates.push_back(std::move(gateState));
    }
    channels.push_back(std::move(state));
  }

  const Report stream(StreamColumns());
  const bool streaming = !live;
  // The CSV header is printed once, before any thread can stream rows.
  if (streaming && !quiet && format == OutputFormat::kCsv) {
    stream.PrintCsvHeader(stdout);
  }
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(channels.size());
  for (auto& channel : channels) {
    // Each thread holds references to its channel state, config and stop, so the join below must
    // come before these go out of scope.
    threads.emplace_back(PollChannelThread, std::ref(*channel), std::cref(config), trace,
                         std::cref(stop), streaming ? &stream : nullptr, format, quiet);
  }
  if (live) {
    for (;;) {
      DrawLive(channels, config, started);
      const bool allDone = std::all_of(channels.begin(), channels.end(), [](auto& channel) {
        const std::scoped_lock lock(channel->mutex);
        return channel->done;
      });
      if (allDone) {
        break;
      }
      for (auto waited = Clock::duration::zero(); waited < kRedraw && !stop; waited += kStopCheck) {
        std::this_thread::sleep_for(kStopCheck);
      }
    }
  }
  // All threads are joined before the final draw and the statistics, so the counts are complete.
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (live) {
    DrawLive(channels, config, started);
  }
  if (!quiet) {
    // For any format other than table, the statistics go to standard error, keeping standard
    // output for the streamed rows.
    PrintStatistics(channels, started, format == OutputFormat::kTable ? stdout : stderr);
  }
  // The exit code is the highest worstExit over every gate of every channel, starting from
  // kExitOk.
  for (auto& channel : channels) {
    for (const GateState& gate : channel->gates) {
      exitCode = std::max(exitCode, gate.worstExit);
    }
  }
  return exitCode;
}

}  // namespace mokta
