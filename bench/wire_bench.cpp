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
// Prints the tables; --json writes the figures. --case (single, block8,
// block9, block64, block127, write) and --turnaround run one case, or one
// case at one turnaround, without the scale part; --trace writes the
// driver's wire trace of the run, which bench/trace_phases.py splits into
// the waits of each frame. A benchmark, not a test: the figures depend on the
// machine and its load.

#include <kyrpro/kyrpro.h>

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
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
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

std::string Number(double value, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

// One JSON object, its fields in the order they are added, closed when it
// goes. Names and texts are the program's own: nothing to escape.
class JsonObject {
 public:
  explicit JsonObject(std::ostream& out) : out_(out) { out_ << '{'; }
  ~JsonObject() { out_ << '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;
  JsonObject(JsonObject&&) = delete;
  JsonObject& operator=(JsonObject&&) = delete;

  JsonObject& Text(std::string_view name, std::string_view value) {
    Name(name) << '"' << value << '"';
    return *this;
  }
  JsonObject& Integer(std::string_view name, long value) {
    Name(name) << value;
    return *this;
  }
  JsonObject& Real(std::string_view name, double value, int decimals) {
    Name(name) << Number(value, decimals);
    return *this;
  }
  // Starts a field whose value the caller writes next.
  std::ostream& Name(std::string_view name) {
    out_ << (first_ ? "" : ", ") << '"' << name << R"(": )";
    first_ = false;
    return out_;
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

bool WriteJson(const std::string& path, const std::vector<Result>& cases,
               const std::vector<ScaleResult>& scale) {
  std::ofstream out(path);
  {
    JsonObject root(out);
    {
      root.Name("line");
      JsonObject line(out);
      line.Integer("baud", kBaud)
          .Text("format", "8E1")
          .Real("character_ms", kCharacterMs, 4)
          .Integer("gap_ms", kGapMs)
          .Real("drain_poll_ms", kDrainPollMs, 1)
          .Real("rts_hold_ms", kHoldMs, 1);
    }
    root.Name("cases") << '[';
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Result& r = cases[i];
      const Limit& l = r.limit;
      out << (i == 0 ? "\n    " : ",\n    ");
      JsonObject item(out);
      item.Text("case", r.name)
          .Real("turnaround_ms", r.turnaroundMs, 0)
          .Integer("transactions", r.transactions)
          .Integer("failures", r.failures)
          .Real("median_ms", r.medianMs, 3)
          .Real("p95_ms", r.p95Ms, 3)
          .Integer("frames", l.frames)
          .Real("half_gap_ms", l.halfGapMs, 3)
          .Real("gap_ms", l.gapMs, 3)
          .Real("hold_ms", l.holdMs, 3)
          .Real("request_wire_ms", l.requestWireMs, 3)
          .Real("answer_wire_ms", l.answerWireMs, 3)
          .Real("turnaround_sum_ms", l.turnaroundMs, 3)
          .Real("limit_ms", l.limitMs, 3)
          .Real("line_limit_ms", l.lineLimitMs, 3)
          .Real("ratio", l.limitMs > 0 ? r.medianMs / l.limitMs : 0, 4)
          .Real("cpu_share", r.cpuShare, 5);
    }
    out << "\n  ]";
    root.Name("scale") << '[';
    for (std::size_t i = 0; i < scale.size(); ++i) {
      const ScaleResult& r = scale[i];
      out << (i == 0 ? "\n    " : ",\n    ");
      JsonObject item(out);
      item.Integer("channels", r.channels)
          .Integer("transactions", r.transactions)
          .Integer("failures", r.failures)
          .Real("seconds", r.seconds, 3)
          .Real("transactions_per_second", r.perSecond, 2)
          .Real("speedup", r.speedup, 3);
    }
    out << "\n  ]";
  }
  out << '\n';
  return static_cast<bool>(out);
}

// A whole number or a decimal number from the command line; false for
// anything else.
bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0';
}

int Usage() {
  std::fprintf(stderr,
               "usage: wire_bench [--transactions N] [--scale-seconds S] [--json FILE] "
               "[--case NAME] [--turnaround MS] [--trace FILE] [--smoke]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int transactions = 200;
  double scaleSeconds = 5.0;
  std::string json;
  std::string tracePath;
  std::string only;
  int onlyTurnaround = -1;
  bool smoke = false;
  double number = 0;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--transactions" && hasValue && ParseNumber(argv[i + 2], &number)) {
      transactions = static_cast<int>(number);
      ++i;
    } else if (args[i] == "--scale-seconds" && hasValue && ParseNumber(argv[i + 2], &number)) {
      scaleSeconds = number;
      ++i;
    } else if (args[i] == "--json" && hasValue) {
      json = argv[++i + 1];
    } else if (args[i] == "--case" && hasValue) {
      only = argv[++i + 1];
    } else if (args[i] == "--turnaround" && hasValue && ParseNumber(argv[i + 2], &number)) {
      onlyTurnaround = static_cast<int>(number);
      ++i;
    } else if (args[i] == "--trace" && hasValue) {
      tracePath = argv[++i + 1];
    } else if (args[i] == "--smoke") {
      smoke = true;
    } else {
      return Usage();
    }
  }
  if (smoke) {
    transactions = 2;
    scaleSeconds = 0.2;
  }
  if (transactions < 1 || scaleSeconds <= 0) {
    return Usage();
  }
  KyrSetLogSink(Ignore, nullptr);
  std::FILE* trace = nullptr;
  if (!tracePath.empty()) {
    trace = std::fopen(tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "wire_bench: cannot write %s\n", tracePath.c_str());
      return 2;
    }
    lorvant::serial::SetSyscalls(
        &lorvant::serial::TracingSyscalls(lorvant::serial::PlatformSyscalls(), trace));
  }

  const std::vector<Case> kinds{{"single", 1, false},     {"block8", 8, false},
                                {"block9", 9, false},     {"block64", 64, false},
                                {"block127", 127, false}, {"write", 1, true}};
  std::vector<Result> cases;
  std::vector<int> turnarounds{0, 20};
  if (onlyTurnaround >= 0) {
    turnarounds = {onlyTurnaround};
  }
  for (const int turnaround : turnarounds) {
    for (const Case& c : kinds) {
      if (!only.empty() && c.name != only) {
        continue;
      }
      // Blocks of 127 take a second each: a quarter as many.
      const int n = c.count > 64 ? std::max(1, transactions / 4) : transactions;
      cases.push_back(RunCase(c, turnaround, n));
    }
  }
  if (cases.empty()) {
    return Usage();
  }
  PrintCases(cases);

  std::vector<ScaleResult> scale;
  for (const int channels : {1, 2, 4, 8}) {
    if (!only.empty()) {
      break;
    }
    scale.push_back(RunScale(channels, scaleSeconds));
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
  if (!json.empty() && !WriteJson(json, cases, scale)) {
    std::fprintf(stderr, "wire_bench: cannot write %s\n", json.c_str());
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
