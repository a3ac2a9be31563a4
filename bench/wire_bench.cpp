// Time on the line against the line's own limit, and channels in parallel.
//
// The driver runs in this process through VpiMain; each channel's instrument
// is the simulator library on a pseudo-terminal of its own, pacing every
// character of its answers at 9600 baud 8E1 after its turnaround. A case is a
// kind of transaction (single read, block read of n, write) at a turnaround;
// each transaction is timed on the monotonic clock and on the calling
// thread's CPU clock, and set against the limit the line and the link
// layer's waits allow:
//
//   per frame the driver sends: gap + max(drain poll + RTS hold,
//                                         turnaround + answer's wire time)
//   and once for a block read:  half the gap, waited before its request
//
// The request's own wire time is left out of that limit: the pseudo-terminal
// hands the simulator the request at once, so only the answer is paced. The
// limit of a real line, with each request's wire time added to its answer's,
// is given beside it. The scale part polls single reads on 1, 2, 4 and 8
// channels at once, one thread each, and counts transactions per second.
//
//   wire_bench [--transactions N] [--scale-seconds S] [--json FILE]
//              [--case NAME] [--turnaround MS] [--trace FILE] [--smoke]
//
// Prints the tables; --json writes the figures; --help lists the options
// and their ranges. --case (single, block8, block9, block64, block127, write)
// and --turnaround run one case, or one case at one turnaround, without the
// scale part; --trace writes the driver's wire trace of the run, which
// bench/trace_phases.py splits into the waits of each frame. A benchmark, not
// a test: the figures depend on the machine and its load.

#include <kyrpro/kyrpro.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "lorvant/records.h"
#include "mokta/sim/plant.h"
#include "mokta/sim/simulator.h"
#include "serial/syscalls.h"
#include "serial/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInstrument = 0x01;
constexpr int kParameters = 128;
constexpr uint16_t kGapMs = 12;
constexpr int kFirstPort = 70;
// The line: 9600 baud, 8 data bits, even parity, 1 stop bit (11 bits a character).
constexpr int kBaud = 9600;
constexpr double kCharacterMs = 11.0 * 1000.0 / kBaud;
// Send's waits after the write: one drain poll, then RTS held.
constexpr double kDrainPollMs = 1.0;
constexpr double kHoldMs = static_cast<double>(lorvant::link::kRtsHoldMs);

double ThreadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (static_cast<double>(now.tv_sec) * 1e3) + (static_cast<double>(now.tv_nsec) / 1e6);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Ignore(void* /*context*/, int /*level*/, const char* /*message*/) {}

mokta::sim::Plant BenchPlant() {
  mokta::sim::Instrument instrument{kInstrument, "bench", {}};
  for (int pno = 0; pno < kParameters; ++pno) {
    instrument.parameters[pno] =
        mokta::sim::Parameter{static_cast<uint16_t>(1000 + pno), 0, false, {}};
  }
  return mokta::sim::Plant{{instrument}};
}

// One simulated instrument on a pseudo-terminal, served on a thread of its
// own, reached by the driver as COM<port> through the port-name alias.
class SimLine {
 public:
  SimLine(int index, std::chrono::microseconds turnaround)
      : simulator_(BenchPlant(), Options(turnaround)),
        portName_("COM" + std::to_string(kFirstPort + index)),
        alias_("LORVANT_" + portName_) {
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() /
        ("wire-bench-" + std::to_string(::getpid()) + "-" + std::to_string(index));
    simulator_.OpenPty(link);
    ::setenv(alias_.c_str(), link.c_str(), 1);
    thread_ = std::jthread([this](const std::stop_token& stop) { simulator_.Run(stop); });
  }
  ~SimLine() {
    thread_ = {};
    ::unsetenv(alias_.c_str());
  }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;
  SimLine(SimLine&&) = delete;
  SimLine& operator=(SimLine&&) = delete;

  const std::string& PortName() const { return portName_; }

 private:
  static mokta::sim::SimulatorOptions Options(std::chrono::microseconds turnaround) {
    mokta::sim::SimulatorOptions options;
    options.line = mokta::sim::LineSettings{kBaud, 8, mokta::sim::Parity::Even, 1};
    options.turnaround = turnaround;
    options.timing = true;
    return options;
  }

  mokta::sim::Simulator simulator_;
  std::string portName_;
  std::string alias_;
  std::jthread thread_;
};

// One host channel on one thread.
class Channel {
 public:
  explicit Channel(const std::string& portName) {
    ColdStartRecord record{};
    std::strncpy(record.portName, portName.c_str(), sizeof(record.portName) - 1);
    record.portInUse = 1;
    record.replyTimeout = 20;                // 200 ms a byte
    record.lineSettings = {kBaud, 8, 0, 2};  // 8 data bits, 1 stop bit, even parity
    ok_ = Call(LORVANT_FC_COLD_START, &record) == 0 && context_.portHandle != nullptr;
    context_.ifg = kGapMs;
  }
  ~Channel() { Call(LORVANT_FC_CLOSE_COM, nullptr); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&&) = delete;
  Channel& operator=(Channel&&) = delete;

  bool Ok() const { return ok_; }

  // A gate of count parameters from pno (count 0: a single gate).
  bool Parse(int pno, int count, GateAddress* address) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02X%03d", kInstrument, pno);
    GateParseRecord record{text.data(), 0, 0, count, {}};
    const int32_t result = Call(
        count > 0 ? LORVANT_FC_BLOCK_ADDRESS_PARSER : LORVANT_FC_SINGLE_ADDRESS_PARSER, &record);
    *address = record.address;
    return result == 0;
  }

  int32_t Call(uint32_t code, void* params) {
    VpiRequest request{&context_, code, 0, 0, params};
    return VpiMain(&request);
  }

 private:
  ChannelContext context_{};
  bool ok_ = false;
};

// ---- The limit --------------------------------------------------------------------

// One frame the driver sends and the answer it waits for, in characters.
struct Frame {
  int request;
  int answer;
};

// The frames of a read of count parameters (1: a single read): the request,
// then an ACK for every block after the first; blocks of up to eight.
std::vector<Frame> ReadFrames(int count) {
  if (count == 1) {
    return {{5, 7}};
  }
  std::vector<Frame> frames;
  for (int first = 0; first < count; first += 8) {
    const int elements = std::min(8, count - first);
    frames.push_back({first == 0 ? 6 : 1, 3 + (4 * elements)});
  }
  return frames;
}

struct Limit {
  int frames = 0;
  double halfGapMs = 0;      // a block read's wait before its request
  double gapMs = 0;          // the gaps, all frames
  double holdMs = 0;         // drain poll and RTS hold, all frames
  double requestWireMs = 0;  // the requests' time on a real line (not paced here)
  double answerWireMs = 0;   // the answers' time on the line
  double turnaroundMs = 0;   // the instrument's turnarounds, all frames
  double limitMs = 0;        // on this bench's line: the requests not paced
  double lineLimitMs = 0;    // on a real line: the requests' wire time too
};

Limit LimitOf(const std::vector<Frame>& frames, double turnaroundMs, bool blockRead) {
  Limit limit;
  limit.halfGapMs = blockRead ? kGapMs / 2 : 0;
  limit.limitMs = limit.halfGapMs;
  limit.lineLimitMs = limit.halfGapMs;
  for (const Frame& frame : frames) {
    const double answer = frame.answer * kCharacterMs;
    ++limit.frames;
    limit.gapMs += kGapMs;
    limit.holdMs += kDrainPollMs + kHoldMs;
    limit.requestWireMs += frame.request * kCharacterMs;
    limit.answerWireMs += answer;
    limit.turnaroundMs += turnaroundMs;
    limit.limitMs += kGapMs + std::max(kDrainPollMs + kHoldMs, turnaroundMs + answer);
    limit.lineLimitMs += kGapMs + std::max(kDrainPollMs + kHoldMs,
                                           (frame.request * kCharacterMs) + turnaroundMs + answer);
  }
  return limit;
}

// ---- One case ---------------------------------------------------------------------

struct Case {
  std::string name;
  int count;   // parameters read (1: a single read)
  bool write;  // a whole-value write (a read, then the write frame)
};

struct Result {
  std::string name;
  double turnaroundMs = 0;
  int transactions = 0;
  int failures = 0;
  double medianMs = 0;
  double p95Ms = 0;
  double cpuShare = 0;  // the calling thread's CPU time over the wall time
  Limit limit;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Result RunCase(const Case& c, int turnaroundMs, int transactions) {
  Result result;
  result.name = c.name;
  result.turnaroundMs = turnaroundMs;
  std::vector<Frame> frames = ReadFrames(c.count);
  if (c.write) {
    frames.push_back({10, 1});  // the write frame and the ACK
  }
  result.limit = LimitOf(frames, turnaroundMs, !c.write && c.count > 1);

  const SimLine line(0, std::chrono::milliseconds(turnaroundMs));
  Channel channel(line.PortName());
  GateAddress address{};
  if (!channel.Ok() || !channel.Parse(0, c.count == 1 ? 0 : c.count, &address)) {
    result.failures = transactions;
    return result;
  }
  std::vector<uint16_t> buffer(static_cast<std::size_t>(std::max(c.count, 2)), 0);
  GateRecord gate{"bench", 0, address, 0, c.count, 0, buffer.data()};
  const uint32_t code = c.write ? LORVANT_FC_SINGLE_WRITE
                                : (c.count == 1 ? LORVANT_FC_SINGLE_READ : LORVANT_FC_BLOCK_READ);
  channel.Call(code, &gate);  // warm-up: the first transaction of a port pays for its set-up

  std::vector<double> times;
  double wall = 0;
  double cpu = 0;
  for (int i = 0; i < transactions; ++i) {
    if (c.write) {
      buffer[1] = static_cast<uint16_t>(2000 + i);
    }
    const double cpuStart = ThreadCpuMs();
    const Clock::time_point start = Clock::now();
    const int32_t answer = channel.Call(code, &gate);
    const double elapsed = Since(start);
    cpu += ThreadCpuMs() - cpuStart;
    wall += elapsed;
    if (answer != 0) {
      ++result.failures;
      continue;
    }
    times.push_back(elapsed);
  }
  result.transactions = transactions;
  result.medianMs = Percentile(times, 0.5);
  result.p95Ms = Percentile(times, 0.95);
  result.cpuShare = wall > 0 ? cpu / wall : 0;
  return result;
}

// ---- Scale ------------------------------------------------------------------------

struct ScaleResult {
  int channels = 0;
  int transactions = 0;
  int failures = 0;
  double seconds = 0;
  double perSecond = 0;
  double speedup = 0;  // over one channel
};

ScaleResult RunScale(int channels, double seconds) {
  std::vector<std::unique_ptr<SimLine>> lines;
  lines.reserve(static_cast<std::size_t>(channels));
  for (int i = 0; i < channels; ++i) {
    lines.push_back(std::make_unique<SimLine>(i, std::chrono::microseconds(0)));
  }
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  // The clock starts once every channel has opened its port.
  std::latch ready(channels + 1);
  Clock::time_point end{};
  Clock::time_point start{};
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(channels));
    for (int i = 0; i < channels; ++i) {
      threads.emplace_back([&, i] {
        Channel channel(lines[static_cast<std::size_t>(i)]->PortName());
        GateAddress address{};
        const bool ok = channel.Ok() && channel.Parse(i % kParameters, 0, &address);
        std::array<uint16_t, 2> buffer{};
        GateRecord gate{"scale", 0, address, 0, 1, 0, buffer.data()};
        if (ok) {
          channel.Call(LORVANT_FC_SINGLE_READ, &gate);  // warm-up, as in the cases
        }
        ready.arrive_and_wait();
        if (!ok) {
          ++failed;
          return;
        }
        while (Clock::now() < end) {
          if (channel.Call(LORVANT_FC_SINGLE_READ, &gate) == 0) {
            ++done;
          } else {
            ++failed;
          }
        }
      });
    }
    start = Clock::now();
    end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    ready.arrive_and_wait();
  }
  ScaleResult result;
  result.channels = channels;
  result.transactions = done.load();
  result.failures = failed.load();
  result.seconds = Since(start) / 1e3;
  result.perSecond = result.seconds > 0 ? result.transactions / result.seconds : 0;
  return result;
}

// ---- Output -----------------------------------------------------------------------

void PrintCases(const std::vector<Result>& results) {
  std::printf("%-9s %5s %4s %4s %9s %8s %6s %6s %6s %7s %6s %7s %6s %8s %6s %8s %5s\n", "case",
              "ta ms", "n", "fail", "median ms", "p95 ms", "frames", "wait", "gap", "hold", "req",
              "answer", "ta", "limit ms", "ratio", "line lim", "cpu %");
  for (const Result& r : results) {
    const Limit& l = r.limit;
    std::printf(
        "%-9s %5.0f %4d %4d %9.2f %8.2f %6d %6.1f %6.1f %7.1f %6.1f %7.1f %6.1f %8.2f %6.3f "
        "%8.2f %5.2f\n",
        r.name.c_str(), r.turnaroundMs, r.transactions, r.failures, r.medianMs, r.p95Ms, l.frames,
        l.halfGapMs, l.gapMs, l.holdMs, l.requestWireMs, l.answerWireMs, l.turnaroundMs, l.limitMs,
        l.limitMs > 0 ? r.medianMs / l.limitMs : 0, l.lineLimitMs, 100 * r.cpuShare);
  }
}

void PrintScale(const std::vector<ScaleResult>& results) {
  std::printf("\n%-8s %12s %5s %8s %14s %8s\n", "channels", "transactions", "fail", "seconds",
              "transactions/s", "speed-up");
  for (const ScaleResult& r : results) {
    std::printf("%-8d %12d %5d %8.2f %14.1f %8.2f\n", r.channels, r.transactions, r.failures,
                r.seconds, r.perSecond, r.speedup);
  }
}

// A figure with the decimals it is measured to: the number that many
// decimals show, so that the JSON carries no digits of noise.
nlohmann::ordered_json Figure(double value, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return std::strtod(text.data(), nullptr);
}

bool WriteJson(const std::string& path, const std::vector<Result>& cases,
               const std::vector<ScaleResult>& scale) {
  nlohmann::ordered_json root;
  root["line"] = {{"baud", kBaud},
                  {"format", "8E1"},
                  {"character_ms", Figure(kCharacterMs, 4)},
                  {"gap_ms", kGapMs},
                  {"drain_poll_ms", Figure(kDrainPollMs, 1)},
                  {"rts_hold_ms", Figure(kHoldMs, 1)}};
  root["cases"] = nlohmann::ordered_json::array();
  for (const Result& r : cases) {
    const Limit& l = r.limit;
    root["cases"].push_back({{"case", r.name},
                             {"turnaround_ms", std::lround(r.turnaroundMs)},
                             {"transactions", r.transactions},
                             {"failures", r.failures},
                             {"median_ms", Figure(r.medianMs, 3)},
                             {"p95_ms", Figure(r.p95Ms, 3)},
                             {"frames", l.frames},
                             {"half_gap_ms", Figure(l.halfGapMs, 3)},
                             {"gap_ms", Figure(l.gapMs, 3)},
                             {"hold_ms", Figure(l.holdMs, 3)},
                             {"request_wire_ms", Figure(l.requestWireMs, 3)},
                             {"answer_wire_ms", Figure(l.answerWireMs, 3)},
                             {"turnaround_sum_ms", Figure(l.turnaroundMs, 3)},
                             {"limit_ms", Figure(l.limitMs, 3)},
                             {"line_limit_ms", Figure(l.lineLimitMs, 3)},
                             {"ratio", Figure(l.limitMs > 0 ? r.medianMs / l.limitMs : 0, 4)},
                             {"cpu_share", Figure(r.cpuShare, 5)}});
  }
  root["scale"] = nlohmann::ordered_json::array();
  for (const ScaleResult& r : scale) {
    root["scale"].push_back({{"channels", r.channels},
                             {"transactions", r.transactions},
                             {"failures", r.failures},
                             {"seconds", Figure(r.seconds, 3)},
                             {"transactions_per_second", Figure(r.perSecond, 2)},
                             {"speedup", Figure(r.speedup, 3)}});
  }
  std::ofstream out(path);
  out << root.dump(2) << '\n';
  return static_cast<bool>(out);
}

// The command line, at its defaults unless given.
struct CommandLine {
  int transactions = 200;
  double scaleSeconds = 5.0;
  std::string json;
  std::string tracePath;
  std::string only;
  int onlyTurnaround = -1;  // both turnarounds
  bool smoke = false;
};

// Reads the command line into *options; false when the run is over: after
// --help (exit code 0) or a bad command line (2), in *exitCode.
bool ParseCommandLine(int argc, char** argv, const std::vector<Case>& kinds, CommandLine* options,
                      int* exitCode) {
  CLI::App app{
      "wire_bench: the driver's transactions on a paced line against the line's limit, and "
      "1, 2, 4 and 8 channels in parallel"};
  app.failure_message([](const CLI::App* /*app*/, const CLI::Error& error) {
    return "wire_bench: " + std::string(error.what()) + "\nRun with --help for more information.\n";
  });
  app.footer(
      "exit codes: 0 every transaction succeeded, 1 one failed, 2 a bad command line or "
      "an output file that cannot be written");
  app.add_option("--transactions", options->transactions,
                 "timed transactions per case (a quarter as many of 127 parameters)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()))
      ->capture_default_str();
  app.add_option("--scale-seconds", options->scaleSeconds,
                 "seconds each number of channels polls in the scale part")
      ->check(CLI::Range(0.01, 3600.0))
      ->capture_default_str();
  app.add_option("--json", options->json, "write the figures to this file as JSON");
  std::vector<std::string> names;
  names.reserve(kinds.size());
  for (const Case& c : kinds) {
    names.push_back(c.name);
  }
  app.add_option("--case", options->only, "run this case only, without the scale part")
      ->check(CLI::IsMember(names));
  app.add_option("--turnaround", options->onlyTurnaround,
                 "run at this turnaround (ms) only, without the scale part (0 and 20 without it)")
      ->check(CLI::Range(0, static_cast<int>(mokta::sim::kLongestTurnaroundMs)));
  app.add_option("--trace", options->tracePath, "write the driver's wire trace of the run here");
  app.add_flag("--smoke", options->smoke, "a brief run, only to see that it runs");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    *exitCode = app.exit(error) == 0 ? 0 : 2;  // prints the help or the error
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> kinds{{"single", 1, false},     {"block8", 8, false},
                                {"block9", 9, false},     {"block64", 64, false},
                                {"block127", 127, false}, {"write", 1, true}};
  CommandLine options;
  int exitCode = 0;
  if (!ParseCommandLine(argc, argv, kinds, &options, &exitCode)) {
    return exitCode;
  }
  if (options.smoke) {
    options.transactions = 2;
    options.scaleSeconds = 0.2;
  }
  KyrSetLogSink(Ignore, nullptr);
  std::FILE* trace = nullptr;
  if (!options.tracePath.empty()) {
    trace = std::fopen(options.tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "wire_bench: cannot write %s\n", options.tracePath.c_str());
      return 2;
    }
    lorvant::serial::SetSyscalls(
        &lorvant::serial::TracingSyscalls(lorvant::serial::PlatformSyscalls(), trace));
  }

  std::vector<Result> cases;
  std::vector<int> turnarounds{0, 20};
  if (options.onlyTurnaround >= 0) {
    turnarounds = {options.onlyTurnaround};
  }
  for (const int turnaround : turnarounds) {
    for (const Case& c : kinds) {
      if (!options.only.empty() && c.name != options.only) {
        continue;
      }
      // Blocks of 127 take a second each: a quarter as many.
      const int n = c.count > 64 ? std::max(1, options.transactions / 4) : options.transactions;
      cases.push_back(RunCase(c, turnaround, n));
    }
  }
  PrintCases(cases);

  std::vector<ScaleResult> scale;
  for (const int channels : {1, 2, 4, 8}) {
    if (!options.only.empty()) {
      break;
    }
    scale.push_back(RunScale(channels, options.scaleSeconds));
    scale.back().speedup =
        scale.front().perSecond > 0 ? scale.back().perSecond / scale.front().perSecond : 0;
  }
  if (!scale.empty()) {
    PrintScale(scale);
  }

  if (trace != nullptr) {
    lorvant::serial::SetSyscalls(nullptr);
    std::fclose(trace);
  }
  KyrSetLogSink(nullptr, nullptr);
  if (!options.json.empty() && !WriteJson(options.json, cases, scale)) {
    std::fprintf(stderr, "wire_bench: cannot write %s\n", options.json.c_str());
    return 2;
  }
  int failures = 0;
  for (const Result& r : cases) {
    failures += r.failures;
  }
  for (const ScaleResult& r : scale) {
    failures += r.failures;
  }
  return failures == 0 ? 0 : 1;
}
