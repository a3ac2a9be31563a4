// mokta-sim: instruments on a serial line, for the driver to talk to. Serves a
// pseudo-terminal (default) or a real serial port until SIGINT, SIGTERM or
// SIGHUP. Main runs its steps in turn: the command line read, the plant and
// controls set up, the line opened and served until it is stopped, the end
// reported.

#include <unistd.h>

#include <csignal>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mokta/input_file.h"
#include "mokta/sim/control.h"
#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"
#include "mokta/sim/replay.h"
#include "mokta/sim/simulator.h"

namespace {

// Exit codes that scripts can rely on.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,  // the line failed, no pseudo-terminal, or the dump at exit failed
  kExitUsage = 2,   // bad command line, plant file, trace file or link path
  kExitDevice = 4,  // the serial device does not exist, is busy or unusable
};

constexpr const char* kFooter =
    "exit codes:\n"
    "  0  stopped by SIGINT, SIGTERM, SIGHUP or the control command quit\n"
    "  1  the line failed while running, no pseudo-terminal could be made, or the\n"
    "     plant could not be written at exit (--dump-at-exit)\n"
    "  2  bad command line, plant file, trace file, link path or control socket\n"
    "  4  the serial device does not exist, is busy or refuses the settings";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void PrintCounters(const mokta::sim::Counters& c) {
  std::fprintf(
      stderr,
      "mokta-sim: requests %llu, reply blocks %llu, refusals %llu, ACK %llu, NAK %llu, "
      "writes accepted %llu, writes refused %llu, ignored %llu, faults %llu\n",
      static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.replyBlocks),
      static_cast<unsigned long long>(c.refusals), static_cast<unsigned long long>(c.acks),
      static_cast<unsigned long long>(c.naks), static_cast<unsigned long long>(c.writesAccepted),
      static_cast<unsigned long long>(c.writesRefused), static_cast<unsigned long long>(c.ignored),
      static_cast<unsigned long long>(c.faults));
}

void PrintReplayCounters(const mokta::sim::ReplayCounters& c) {
  std::fprintf(
      stderr,
      "mokta-sim: replay: frames received %llu, as recorded %llu, departures %llu, "
      "unanswered %llu\n",
      static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.asRecorded),
      static_cast<unsigned long long>(c.departures), static_cast<unsigned long long>(c.unanswered));
}

// Ends the run before the line is served: main prints the message (when
// there is one; CLI11 prints its own) after "mokta-sim: " and exits with the
// code.
class Refusal : public std::runtime_error {
 public:
  Refusal(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// A bad command line, plant file, trace file or path: exit 2.
[[noreturn]] void Refuse(const std::string& message) {
  throw Refusal(kExitUsage, message);
}

// A number within bounds, refused with the bounds as written here (CLI11's
// own range check prints them with six decimals).
CLI::Validator Within(double low, double high, const std::string& bounds) {
  return {[low, high, bounds](const std::string& text) -> std::string {
            double value = 0.0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (error != std::errc() || stop != end) {
              return "'" + text + "' is not a number";
            }
            if (!(value >= low && value <= high)) {  // NaN too
              return text + " outside " + bounds;
            }
            return "";
          },
          bounds, "within"};
}

// A path that must not be empty: an empty one would quietly mean the default.
CLI::Validator NotEmpty(const std::string& what) {
  return {[what](const std::string& text) -> std::string {
            return text.empty() ? "needs " + what + ", not an empty string" : "";
          },
          "", "not empty"};
}

// The command line as given: options at their defaults unless given.
struct CommandLine {
  std::string plantFile;
  bool pty = false;
  std::string link;
  std::string device;
  mokta::sim::LineSettings line;
  std::string parity = "even";
  std::string turnaround = "2";
  uint32_t turnaroundSeed = 1;
  bool noTiming = false;
  double faultRate = 0.0;
  uint32_t faultSeed = 1;
  std::string faultKinds;
  std::string faultScript;
  std::string replayFile;
  bool trace = false;
  std::string traceFile;
  std::vector<std::string> aims;
  std::string control;
  std::string controlSocket;
  std::string dumpAtExit;
  // Whether these were given at all, their defaults aside.
  bool faultRateGiven = false;
  bool faultKindsGiven = false;
  bool faultSeedGiven = false;
};

// The plant, the port and the line's settings.
void AddLineOptions(CLI::App& app, CommandLine& c) {
  app.add_option("--plant", c.plantFile, "plant file (TOML); the built-in plant without it")
      ->check(NotEmpty("a file name"));
  auto* ptyFlag = app.add_flag("--pty", c.pty, "serve a pseudo-terminal (the default)");
  auto* linkOption = app.add_option("--link", c.link, "make a symbolic link to the pty's slave")
                         ->check(NotEmpty("a path"));
  auto* deviceOption = app.add_option("--device", c.device, "serve this serial port instead")
                           ->check(NotEmpty("a device path"));
  deviceOption->excludes(ptyFlag)->excludes(linkOption);
  app.add_option("--baud", c.line.baud, "baud rate")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()))
      ->capture_default_str();
  app.add_option("--data-bits", c.line.dataBits, "data bits")
      ->check(CLI::Range(5, 8))
      ->capture_default_str();
  app.add_option("--parity", c.parity, "none, odd, even, mark or space")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
      ->capture_default_str();
  app.add_option("--stop-bits", c.line.stopBits, "stop bits")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
}

// How the answers go out: their timing and the faults put on them.
void AddAnswerOptions(CLI::App& app, CommandLine& c) {
  auto* turnaroundOption =
      app.add_option("--turnaround", c.turnaround,
                     "milliseconds from request to answer, or MIN..MAX: each drawn from that range")
          ->capture_default_str();
  auto* turnaroundSeedOption = app.add_option("--turnaround-seed", c.turnaroundSeed,
                                              "seed for the turnarounds drawn from a range")
                                   ->capture_default_str();
  app.add_flag("--no-timing", c.noTiming, "answer at once, without turnaround or pacing")
      ->excludes(turnaroundOption)
      ->excludes(turnaroundSeedOption);
  app.add_option("--fault-rate", c.faultRate, "chance of a fault per answer, 0..1")
      ->check(Within(0.0, 1.0, "0..1"));
  app.add_option("--fault-seed", c.faultSeed, "seed for the faults drawn at --fault-rate and --aim")
      ->capture_default_str();
  app.add_option("--faults", c.faultKinds,
                 "kinds drawn at --fault-rate: "
                 "bcc,nak,soh,eot,silence,drop,extra,order (all by default)");
  app.add_option("--fault-script", c.faultScript, "faults on given answers: \"3:bcc,5:silence\"");
}

// What else runs: a replay, the trace, aims, the control channels, the dump.
void AddRunOptions(CLI::App& app, CommandLine& c) {
  auto* replayOption =
      app.add_option("--replay", c.replayFile,
                     "serve the instruments' side of this wire trace (mokta --trace) "
                     "instead of a plant")
          ->check(NotEmpty("a file name"));
  auto* traceFlag = app.add_flag("--trace", c.trace, "trace every frame on standard error");
  app.add_option("--trace-file", c.traceFile, "trace every frame to this file instead")
      ->check(NotEmpty("a file name"))
      ->excludes(traceFlag);
  app.add_option("--aim", c.aims,
                 "faults aimed at an instrument or parameter: \"ID[:PNO] KINDS RATE\" "
                 "(\"01:5 nak 1\"); may be given again");
  app.add_option("--control", c.control, "take control commands on standard input (-)")
      ->check(CLI::IsMember({"-", "stdin"}));
  app.add_option("--control-socket", c.controlSocket,
                 "take control commands on a Unix domain socket made at this path")
      ->check(NotEmpty("a path"));
  app.add_option("--dump-at-exit", c.dumpAtExit, "write the plant as a plant file here at exit")
      ->check(NotEmpty("a file name"));

  // A replay answers with the recorded bytes at the recorded times: a plant,
  // faults, a turnaround or the plant's controls would be ignored.
  for (const char* name :
       {"--plant", "--turnaround", "--turnaround-seed", "--fault-rate", "--fault-seed", "--faults",
        "--fault-script", "--aim", "--control", "--control-socket", "--dump-at-exit"}) {
    replayOption->excludes(app.get_option(name));
  }
}

// What CLI11 cannot check: options that do not fit together.
void CheckCommandLine(const CommandLine& c) {
  // Kinds and a seed are for faults drawn by rate: without a rate they would
  // quietly do nothing.
  if (!c.faultRateGiven) {
    if (c.faultKindsGiven) {
      Refuse(
          "--faults chooses the kinds drawn at --fault-rate, and no rate is given: add "
          "--fault-rate R (0..1), or put each fault on its answer with --fault-script");
    }
    if (c.faultSeedGiven && c.aims.empty()) {
      Refuse(
          "--fault-seed seeds the faults drawn at --fault-rate or --aim, and neither is given: "
          "add --fault-rate R (0..1) or --aim");
    }
  }
}

// Step 1: the command line read and checked. Throws Refusal, with exit code
// 0 after --help.
CommandLine ParseCommandLine(int argc, char** argv) {
  CLI::App app{"mokta-sim: simulated instruments on a serial line"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("mokta-sim ") + MOKTA_VERSION);
  app.failure_message([](const CLI::App* /*app*/, const CLI::Error& error) {
    return "mokta-sim: " + std::string(error.what()) + "\nRun with --help for more information.\n";
  });
  CommandLine c;
  AddLineOptions(app, c);
  AddAnswerOptions(app, c);
  AddRunOptions(app, c);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);  // prints the help or the error
    throw Refusal(code == 0 ? kExitOk : kExitUsage, "");
  }
  c.faultRateGiven = app.get_option("--fault-rate")->count() > 0;
  c.faultKindsGiven = app.get_option("--faults")->count() > 0;
  c.faultSeedGiven = app.get_option("--fault-seed")->count() > 0;
  CheckCommandLine(c);
  return c;
}

// The line's settings and timing.
mokta::sim::SimulatorOptions LineOptions(const CommandLine& c) {
  mokta::sim::SimulatorOptions options;
  options.line = c.line;
  options.line.parity = *mokta::sim::ParseParity(c.parity);
  try {
    const mokta::sim::Turnaround range = mokta::sim::ParseTurnaround(c.turnaround);
    options.turnaround = range.low;
    options.turnaroundHigh = range.high;
  } catch (const std::invalid_argument& error) {
    Refuse("--turnaround: " + std::string(error.what()));
  }
  options.turnaroundSeed = c.turnaroundSeed;
  options.timing = !c.noTiming;
  return options;
}

// Refused now rather than found out at exit, with the plant lost.
void CheckDumpFile(const std::string& dumpAtExit) {
  if (dumpAtExit.empty()) {
    return;
  }
  const std::string problem = mokta::OutputFileProblem(dumpAtExit, "plant file");
  if (!problem.empty()) {
    Refuse("--dump-at-exit " + problem);
  }
}

mokta::sim::FaultOptions LineFaults(const CommandLine& c) {
  mokta::sim::FaultOptions faults;
  faults.rate = c.faultRate;
  faults.seed = c.faultSeed;
  try {
    faults.kinds = mokta::sim::ParseFaultKinds(c.faultKinds);
    faults.script = mokta::sim::ParseFaultScript(c.faultScript);
  } catch (const std::invalid_argument& error) {
    Refuse(error.what());
  }
  return faults;
}

// What the line is served with, in one place: the threads that serve it
// refer to these until they are joined. They go from the last up: the
// socket and the controller before the simulator they use.
struct Served {
  std::unique_ptr<std::FILE, FileCloser> traceOut;
  std::optional<mokta::sim::Replayer> replayer;
  std::optional<mokta::sim::Simulator> simulator;
  std::atomic<bool> quit = false;
  std::optional<mokta::sim::Control> controller;
  std::optional<mokta::sim::ControlSocket> socket;
};

// The trace on standard error or into --trace-file.
void SetUpTrace(const CommandLine& c, mokta::sim::SimulatorOptions& options, Served& served) {
  if (!c.traceFile.empty()) {
    std::string problem = mokta::OutputFileProblem(c.traceFile, "trace file");
    if (problem.empty()) {
      served.traceOut.reset(std::fopen(c.traceFile.c_str(), "w"));
      if (!served.traceOut) {
        problem = c.traceFile +
                  ": the trace file cannot be written: " + std::generic_category().message(errno);
      }
    }
    if (!problem.empty()) {
      Refuse("--trace-file " + problem);
    }
  }
  if (c.trace || served.traceOut) {
    std::FILE* out = served.traceOut ? served.traceOut.get() : stderr;
    options.trace = [out](const std::string& text) {
      std::fprintf(out, "%s\n", text.c_str());
      std::fflush(out);
    };
  }
}

void LoadReplay(const CommandLine& c, Served& served) {
  if (c.replayFile.empty()) {
    return;
  }
  try {
    served.replayer.emplace(mokta::sim::LoadReplayScript(c.replayFile),
                            [](const std::string& text) {
                              std::fprintf(stderr, "mokta-sim: %s\n", text.c_str());
                              std::fflush(stderr);
                            });
  } catch (const mokta::sim::TraceError& error) {
    Refuse(error.what());
  }
}

// One --aim, as the control command aim takes it.
void AddAim(const std::string& aim, mokta::sim::Engine& engine) {
  try {
    const mokta::sim::Command command = mokta::sim::ParseCommand("aim " + aim);
    if (command.verb != mokta::sim::Command::Verb::Aim) {
      Refuse("--aim '" + aim + "': expected 'ID[:PNO] KINDS RATE'");
    }
    const mokta::sim::AimedFault aimed{*command.id, command.pno, command.rate, command.kinds};
    if (!engine.Aim(aimed)) {
      Refuse("--aim '" + aim + "': no such instrument or parameter in the plant");
    }
  } catch (const std::invalid_argument& error) {
    Refuse("--aim '" + aim + "': " + error.what());
  }
}

// The simulator on its plant, or serving the replay, with the aims.
void MakeSimulator(const CommandLine& c, const mokta::sim::SimulatorOptions& options,
                   Served& served) {
  try {
    const mokta::sim::Plant plant =
        c.plantFile.empty() ? mokta::sim::DefaultPlant() : mokta::sim::LoadPlant(c.plantFile);
    served.simulator.emplace(plant, options);
    if (served.replayer) {
      served.simulator->Serve(&*served.replayer);
    }
  } catch (const mokta::sim::PlantError& error) {
    Refuse(error.what());
  }
  for (const std::string& aim : c.aims) {
    AddAim(aim, served.simulator->GetEngine());
  }
}

// The control commands' executor, and the socket when one is asked for.
void SetUpControl(const CommandLine& c, Served& served) {
  served.controller.emplace(
      served.simulator->GetEngine(), [&served] { served.quit = true; },
      [&served] { return served.simulator->Elapsed(); });
  if (!c.controlSocket.empty()) {
    try {
      served.socket.emplace(c.controlSocket);
    } catch (const std::runtime_error& error) {
      Refuse(error.what());
    }
  }
}

// Step 2: everything but the line itself, checked in the order a user
// finds the problems in.
void SetUp(const CommandLine& c, Served& served) {
  mokta::sim::SimulatorOptions options = LineOptions(c);
  CheckDumpFile(c.dumpAtExit);
  options.faults = LineFaults(c);
  SetUpTrace(c, options, served);
  LoadReplay(c, served);
  MakeSimulator(c, options, served);
  SetUpControl(c, served);
}

// The signals are taken by this thread alone, with sigtimedwait. A hang-up
// (its terminal closed) stops it as cleanly, so the link goes too.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Step 3: the pseudo-terminal or the serial port opened, and said on
// standard output.
void OpenLine(const CommandLine& c, Served& served) {
  mokta::sim::Simulator& simulator = *served.simulator;
  try {
    if (c.device.empty()) {
      simulator.OpenPty(c.link.empty() ? std::nullopt
                                       : std::optional<std::filesystem::path>(c.link));
    } else {
      simulator.OpenDevice(c.device);
    }
  } catch (const mokta::sim::LineError& error) {
    const int code = error.Cause() == mokta::sim::LineError::Reason::Link ? kExitUsage
                     : c.device.empty()                                   ? kExitFailed
                                                                          : kExitDevice;
    throw Refusal(code, error.what());
  }
  std::printf("port: %s\n", simulator.PortPath().c_str());
  if (simulator.LinkPath()) {
    std::printf("link: %s\n", simulator.LinkPath()->c_str());
  }
  if (served.socket) {
    std::printf("control: %s\n", c.controlSocket.c_str());
  }
  std::fflush(stdout);
}

// Until a signal comes, quit is asked for or the line is finished.
void WaitForStop(const sigset_t& signals, const std::atomic<bool>& finished,
                 const std::atomic<bool>& quit) {
  const timespec poll{0, 100'000'000};
  while (!finished && !quit) {
    const int taken = sigtimedwait(&signals, nullptr, &poll);
    if (taken == SIGINT || taken == SIGTERM || taken == SIGHUP) {
      break;
    }
  }
}

// Step 4: the line served, and the control channels asked for, until it is
// stopped; then the control socket removed.
void Serve(const CommandLine& c, Served& served, const sigset_t& signals) {
  // Answers on standard output, and a socket's client that has gone, must
  // not stop the line with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> finished = false;
  std::jthread runner([&served, &finished](const std::stop_token& stop) {
    served.simulator->Run(stop);
    finished = true;
  });
  mokta::sim::Control& controller = *served.controller;
  std::jthread stdinControl;
  if (!c.control.empty()) {
    stdinControl = std::jthread([&controller](const std::stop_token& stop) {
      mokta::sim::ServeStream(controller, STDIN_FILENO, STDOUT_FILENO, stop);
    });
  }
  std::jthread socketControl;
  if (served.socket) {
    socketControl = std::jthread([&controller, &served](const std::stop_token& stop) {
      served.socket->Serve(controller, stop);
    });
  }
  WaitForStop(signals, finished, served.quit);
  runner.request_stop();
  runner.join();
  for (std::jthread* channel : {&stdinControl, &socketControl}) {
    if (channel->joinable()) {
      channel->request_stop();
      channel->join();
    }
  }
  served.socket.reset();  // removes the socket
}

// Step 5: the line's failure and the counters on standard error, the plant
// written with --dump-at-exit, the link removed; the exit code.
int Report(const CommandLine& c, Served& served) {
  mokta::sim::Simulator& simulator = *served.simulator;
  int exitCode = simulator.Failure().empty() ? kExitOk : kExitFailed;
  if (exitCode != kExitOk) {
    std::fprintf(stderr, "mokta-sim: %s\n", simulator.Failure().c_str());
  }
  if (served.replayer) {
    PrintReplayCounters(served.replayer->GetCounters());
  } else {
    PrintCounters(simulator.GetEngine().GetCounters());
  }
  if (!c.dumpAtExit.empty()) {
    try {
      mokta::sim::SavePlant(simulator.GetEngine().Dump(simulator.Elapsed()), c.dumpAtExit);
    } catch (const mokta::sim::PlantError& error) {
      std::fprintf(stderr, "mokta-sim: the plant at exit: %s\n", error.what());
      exitCode = kExitFailed;
    }
  }
  served.simulator.reset();  // removes the link
  return exitCode;
}

// Throws Refusal when the run ends before the line is served.
int Main(int argc, char** argv) {
  const CommandLine commandLine = ParseCommandLine(argc, argv);
  Served served;
  SetUp(commandLine, served);
  const sigset_t signals = BlockSignals();
  OpenLine(commandLine, served);
  Serve(commandLine, served, signals);
  return Report(commandLine, served);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const Refusal& refusal) {
    if (*refusal.what() != '\0') {
      std::fprintf(stderr, "mokta-sim: %s\n", refusal.what());
    }
    return refusal.Code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mokta-sim: %s\n", error.what());
    return kExitFailed;
  }
}
