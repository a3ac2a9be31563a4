// mokta-sim: instruments on a serial line, for the driver to talk to. Serves a
// pseudo-terminal (default) or a real serial port until SIGINT, SIGTERM or
// SIGHUP.

#include <unistd.h>

#include <csignal>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
  std::string turnaround = "2";
  uint32_t turnaroundSeed = 1;
  bool noTiming = false;
  double faultRate = 0.0;
  uint32_t faultSeed = 1;
  std::string faultKinds;
  std::string faultScript;
  bool trace = false;
  std::string traceFile;
  std::string replayFile;
  std::vector<std::string> aims;
  std::string control;
  std::string controlSocket;
  std::string dumpAtExit;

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
      app.add_option("--turnaround", turnaround,
                     "milliseconds from request to answer, or a range MIN..MAX drawn from")
          ->capture_default_str();
  auto* turnaroundSeedOption = app.add_option("--turnaround-seed", turnaroundSeed,
                                              "seed for the turnarounds drawn from a range")
                                   ->capture_default_str();
  app.add_flag("--no-timing", noTiming, "answer at once, without turnaround or pacing")
      ->excludes(turnaroundOption)
      ->excludes(turnaroundSeedOption);
  auto* faultRateOption =
      app.add_option("--fault-rate", faultRate, "chance of a fault per answer, 0..1")
          ->check(Within(0.0, 1.0, "0..1"));
  auto* faultSeedOption = app.add_option("--fault-seed", faultSeed,
                                         "seed for the faults drawn at --fault-rate and --aim")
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
  app.add_option("--aim", aims,
                 "faults aimed at an instrument or parameter: \"ID[:PNO] KINDS RATE\" "
                 "(\"01:5 nak 1\"); may be given again");
  app.add_option("--control", control, "take control commands on standard input (-)")
      ->check(CLI::IsMember({"-", "stdin"}));
  app.add_option("--control-socket", controlSocket,
                 "take control commands on a Unix domain socket made at this path")
      ->check(NotEmpty("a path"));
  app.add_option("--dump-at-exit", dumpAtExit, "write the plant as a plant file here at exit")
      ->check(NotEmpty("a file name"));

  // A replay answers with the recorded bytes at the recorded times: a plant,
  // faults, a turnaround or the plant's controls would be ignored.
  for (const char* name :
       {"--plant", "--turnaround", "--turnaround-seed", "--fault-rate", "--fault-seed", "--faults",
        "--fault-script", "--aim", "--control", "--control-socket", "--dump-at-exit"}) {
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
    if (faultSeedOption->count() > 0 && aims.empty()) {
      return Usage(
          "--fault-seed seeds the faults drawn at --fault-rate or --aim, and neither is given: "
          "add --fault-rate R (0..1) or --aim");
    }
  }

  mokta::sim::SimulatorOptions options;
  options.line = line;
  options.line.parity = *mokta::sim::ParseParity(parity);
  try {
    const mokta::sim::Turnaround range = mokta::sim::ParseTurnaround(turnaround);
    options.turnaround = range.low;
    options.turnaroundHigh = range.high;
  } catch (const std::invalid_argument& error) {
    return Usage("--turnaround: " + std::string(error.what()));
  }
  options.turnaroundSeed = turnaroundSeed;
  if (!dumpAtExit.empty()) {
    // Refused now rather than found out at exit, with the plant lost.
    const std::filesystem::path folder = std::filesystem::absolute(dumpAtExit).parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error) ||
        std::filesystem::is_directory(dumpAtExit, error)) {
      return Usage("--dump-at-exit " + dumpAtExit + ": a folder, or its folder does not exist");
    }
  }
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
  for (const std::string& aim : aims) {
    try {
      const mokta::sim::Command command = mokta::sim::ParseCommand("aim " + aim);
      if (command.verb != mokta::sim::Command::Verb::Aim) {
        return Usage("--aim '" + aim + "': expected 'ID[:PNO] KINDS RATE'");
      }
      const mokta::sim::AimedFault aimed{*command.id, command.pno, command.rate, command.kinds};
      if (!simulator->GetEngine().Aim(aimed)) {
        return Usage("--aim '" + aim + "': no such instrument or parameter in the plant");
      }
    } catch (const std::invalid_argument& error) {
      return Usage("--aim '" + aim + "': " + error.what());
    }
  }
  std::atomic<bool> quit = false;
  mokta::sim::Control controller(
      simulator->GetEngine(), [&quit] { quit = true; },
      [&simulator] { return simulator->Elapsed(); });
  std::optional<mokta::sim::ControlSocket> socket;
  if (!controlSocket.empty()) {
    try {
      socket.emplace(controlSocket);
    } catch (const std::runtime_error& error) {
      return Usage(error.what());
    }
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
  if (socket) {
    std::printf("control: %s\n", controlSocket.c_str());
  }
  std::fflush(stdout);
  // Answers on standard output, and a socket's client that has gone, must
  // not stop the line with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::atomic<bool> finished = false;
  std::jthread runner([&](const std::stop_token& stop) {
    simulator->Run(stop);
    finished = true;
  });
  std::jthread stdinControl;
  if (!control.empty()) {
    stdinControl = std::jthread([&controller](const std::stop_token& stop) {
      mokta::sim::ServeStream(controller, STDIN_FILENO, STDOUT_FILENO, stop);
    });
  }
  std::jthread socketControl;
  if (socket) {
    socketControl = std::jthread(
        [&controller, &socket](const std::stop_token& stop) { socket->Serve(controller, stop); });
  }
  const timespec poll{0, 100'000'000};
  while (!finished && !quit) {
    const int taken = sigtimedwait(&signals, nullptr, &poll);
    if (taken == SIGINT || taken == SIGTERM || taken == SIGHUP) {
      break;
    }
  }
  runner.request_stop();
  runner.join();
  for (std::jthread* channel : {&stdinControl, &socketControl}) {
    if (channel->joinable()) {
      channel->request_stop();
      channel->join();
    }
  }
  socket.reset();  // removes the socket

  const int exitCode = simulator->Failure().empty() ? kExitOk : kExitFailed;
  if (exitCode != kExitOk) {
    std::fprintf(stderr, "mokta-sim: %s\n", simulator->Failure().c_str());
  }
  if (replayer) {
    PrintReplayCounters(replayer->GetCounters());
  } else {
    PrintCounters(simulator->GetEngine().GetCounters());
  }
  int finalCode = exitCode;
  if (!dumpAtExit.empty()) {
    try {
      mokta::sim::SavePlant(simulator->GetEngine().Dump(simulator->Elapsed()), dumpAtExit);
    } catch (const mokta::sim::PlantError& error) {
      std::fprintf(stderr, "mokta-sim: the plant at exit: %s\n", error.what());
      finalCode = kExitFailed;
    }
  }
  simulator.reset();  // removes the link
  return finalCode;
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
