// mokta-sim: instruments on a serial line, for the driver to talk to. Serves a
// pseudo-terminal (default) or a real serial port until SIGINT, SIGTERM or
// SIGHUP.

#include <csignal>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"
#include "mokta/sim/replay.h"
#include "mokta/sim/simulator.h"

namespace {

// Exit codes that scripts can rely on.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,  // the line failed while running, or no pseudo-terminal
  kExitUsage = 2,   // bad command line, plant file, trace file or link path
  kExitDevice = 4,  // the serial device does not exist, is busy or unusable
};

constexpr const char* kFooter =
    "exit codes:\n"
    "  0  stopped by SIGINT, SIGTERM or SIGHUP\n"
    "  1  the line failed while running, or no pseudo-terminal could be made\n"
    "  2  bad command line, plant file, trace file or link path\n"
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

int Usage(const std::string& message) {
  std::fprintf(stderr, "mokta-sim: %s\n", message.c_str());
  return kExitUsage;
}

// A number within bounds, refused with the bounds as written here (CLI11's
// own range check prints them with six decimals).
CLI::Validator Within(double low, double high, const std::string& bounds) {
  return {[low, high, bounds](const std::string& text) -> std::string {
            std::size_t used = 0;
            double value = 0.0;
            try {
              value = std::stod(text, &used);
            } catch (const std::exception&) {
              used = 0;
            }
            if (used == 0 || used != text.size()) {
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

int Main(int argc, char** argv) {
  CLI::App app{"mokta-sim: simulated instruments on a serial line"};
  app.footer(kFooter);
  app.failure_message([](const CLI::App* /*app*/, const CLI::Error& error) {
    return "mokta-sim: " + std::string(error.what()) + "\nRun with --help for more information.\n";
  });
  std::string plantFile;
  bool pty = false;
  std::string link;
  std::string device;
  mokta::sim::LineSettings line;
  std::string parity = "even";
  double turnaroundMs = 2.0;
  bool noTiming = false;
  double faultRate = 0.0;
  uint32_t faultSeed = 1;
  std::string faultKinds;
  std::string faultScript;
  bool trace = false;
  std::string traceFile;
  std::string replayFile;

  app.add_option("--plant", plantFile, "plant file (TOML); the built-in plant without it")
      ->check(NotEmpty("a file name"));
  auto* ptyFlag = app.add_flag("--pty", pty, "serve a pseudo-terminal (the default)");
  auto* linkOption = app.add_option("--link", link, "make a symbolic link to the pty's slave")
                         ->check(NotEmpty("a path"));
  auto* deviceOption = app.add_option("--device", device, "serve this serial port instead")
                           ->check(NotEmpty("a device path"));
  deviceOption->excludes(ptyFlag)->excludes(linkOption);
  app.add_option("--baud", line.baud, "baud rate")->capture_default_str();
  app.add_option("--data-bits", line.dataBits, "data bits")
      ->check(CLI::Range(5, 8))
      ->capture_default_str();
  app.add_option("--parity", parity, "none, odd, even, mark or space")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
      ->capture_default_str();
  app.add_option("--stop-bits", line.stopBits, "stop bits")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  auto* turnaroundOption =
      app.add_option("--turnaround", turnaroundMs, "milliseconds from request to answer")
          ->check(Within(0.0, 10000.0, "0..10000"))
          ->capture_default_str();
  app.add_flag("--no-timing", noTiming, "answer at once, without turnaround or pacing")
      ->excludes(turnaroundOption);
  auto* faultRateOption =
      app.add_option("--fault-rate", faultRate, "chance of a fault per answer, 0..1")
          ->check(Within(0.0, 1.0, "0..1"));
  auto* faultSeedOption =
      app.add_option("--fault-seed", faultSeed, "seed for the faults drawn at --fault-rate")
          ->capture_default_str();
  auto* faultsOption = app.add_option("--faults", faultKinds,
                                      "kinds drawn at --fault-rate: "
                                      "bcc,nak,soh,eot,silence,drop,extra,order (all by default)");
  app.add_option("--fault-script", faultScript, "faults on given answers: \"3:bcc,5:silence\"");
  auto* replayOption =
      app.add_option("--replay", replayFile,
                     "serve the instruments' side of this wire trace (mokta --trace) "
                     "instead of a plant")
          ->check(NotEmpty("a file name"));
  auto* traceFlag = app.add_flag("--trace", trace, "trace every frame on standard error");
  app.add_option("--trace-file", traceFile, "trace every frame to this file instead")
      ->check(NotEmpty("a file name"))
      ->excludes(traceFlag);

  // A replay answers with the recorded bytes at the recorded times: a plant,
  // faults or a turnaround would be ignored.
  for (const char* name :
       {"--plant", "--turnaround", "--fault-rate", "--fault-seed", "--faults", "--fault-script"}) {
    replayOption->excludes(app.get_option(name));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (line.baud <= 0) {
    return Usage("--baud " + std::to_string(line.baud) + " must be positive");
  }
  // Kinds and a seed are for faults drawn by rate: without a rate they would
  // quietly do nothing.
  if (faultRateOption->count() == 0) {
    if (faultsOption->count() > 0) {
      return Usage(
          "--faults chooses the kinds drawn at --fault-rate, and no rate is given: add "
          "--fault-rate R (0..1), or put each fault on its answer with --fault-script");
    }
    if (faultSeedOption->count() > 0) {
      return Usage(
          "--fault-seed seeds the faults drawn at --fault-rate, and no rate is given: add "
          "--fault-rate R (0..1)");
    }
  }

  mokta::sim::SimulatorOptions options;
  options.line = line;
  options.line.parity = *mokta::sim::ParseParity(parity);
  options.turnaround = std::chrono::microseconds(static_cast<int64_t>(turnaroundMs * 1000.0));
  options.timing = !noTiming;
  options.faults.rate = faultRate;
  options.faults.seed = faultSeed;
  try {
    options.faults.kinds = mokta::sim::ParseFaultKinds(faultKinds);
    options.faults.script = mokta::sim::ParseFaultScript(faultScript);
  } catch (const std::invalid_argument& error) {
    return Usage(error.what());
  }

  std::unique_ptr<std::FILE, FileCloser> traceOut;
  if (!traceFile.empty()) {
    traceOut.reset(std::fopen(traceFile.c_str(), "w"));
    if (!traceOut) {
      return Usage("cannot write the trace file " + traceFile + ": " +
                   std::generic_category().message(errno));
    }
  }
  if (trace || traceOut) {
    std::FILE* out = traceOut ? traceOut.get() : stderr;
    options.trace = [out](const std::string& text) {
      std::fprintf(out, "%s\n", text.c_str());
      std::fflush(out);
    };
  }

  std::optional<mokta::sim::Replayer> replayer;
  if (!replayFile.empty()) {
    try {
      replayer.emplace(mokta::sim::LoadReplayScript(replayFile), [](const std::string& text) {
        std::fprintf(stderr, "mokta-sim: %s\n", text.c_str());
        std::fflush(stderr);
      });
    } catch (const mokta::sim::TraceError& error) {
      return Usage(error.what());
    }
  }

  std::optional<mokta::sim::Simulator> simulator;
  try {
    const mokta::sim::Plant plant =
        plantFile.empty() ? mokta::sim::DefaultPlant() : mokta::sim::LoadPlant(plantFile);
    simulator.emplace(plant, options);
    if (replayer) {
      simulator->Serve(&*replayer);
    }
  } catch (const mokta::sim::PlantError& error) {
    return Usage(error.what());
  }

  // The signals are taken by this thread alone, with sigtimedwait below. A
  // hang-up (its terminal closed) stops it as cleanly, so the link goes too.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    if (device.empty()) {
      simulator->OpenPty(link.empty() ? std::nullopt : std::optional<std::filesystem::path>(link));
    } else {
      simulator->OpenDevice(device);
    }
  } catch (const mokta::sim::LineError& error) {
    std::fprintf(stderr, "mokta-sim: %s\n", error.what());
    if (error.Cause() == mokta::sim::LineError::Reason::Link) {
      return kExitUsage;
    }
    return device.empty() ? kExitFailed : kExitDevice;
  }
  std::printf("port: %s\n", simulator->PortPath().c_str());
  if (simulator->LinkPath()) {
    std::printf("link: %s\n", simulator->LinkPath()->c_str());
  }
  std::fflush(stdout);

  std::atomic<bool> finished = false;
  std::jthread runner([&](const std::stop_token& stop) {
    simulator->Run(stop);
    finished = true;
  });
  const timespec poll{0, 200'000'000};
  while (!finished) {
    const int taken = sigtimedwait(&signals, nullptr, &poll);
    if (taken == SIGINT || taken == SIGTERM || taken == SIGHUP) {
      break;
    }
  }
  runner.request_stop();
  runner.join();

  const int exitCode = simulator->Failure().empty() ? kExitOk : kExitFailed;
  if (exitCode != kExitOk) {
    std::fprintf(stderr, "mokta-sim: %s\n", simulator->Failure().c_str());
  }
  if (replayer) {
    PrintReplayCounters(replayer->GetCounters());
  } else {
    PrintCounters(simulator->GetEngine().GetCounters());
  }
  simulator.reset();  // removes the link
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mokta-sim: %s\n", error.what());
    return kExitFailed;
  }
}
