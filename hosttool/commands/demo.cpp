// demo: the simulator's default plant on a pseudo-terminal of this process,
// polled through the driver like a real plant.

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands/command.h"
#include "commands/commands.h"
#include "commands/line_options.h"
#include "core/exit_codes.h"
#include "core/tool_limits.h"
#include "mokta/input_file.h"
#include "mokta/sim/simulator.h"
#include "poll/poll.h"

namespace mokta {
namespace {

// Every parameter of every instrument as a single gate, and the format code
// of those that carry one.
std::vector<std::string> PlantGates(const sim::Plant& plant) {
  // Gates follow instrument order: each parameter's value address, then, when its formatCode is
  // non-zero, the same address with a trailing "." for the format code.
  std::vector<std::string> gates;
  for (const sim::Instrument& instrument : plant.instruments) {
    for (const auto& [pno, parameter] : instrument.parameters) {
      const std::string address = ValueAddress(instrument.id, pno);
      gates.push_back(address);
      if (parameter.formatCode != 0) {
        gates.push_back(address + ".");
      }
    }
  }
  return gates;
}

}  // namespace

// Starts the simulator on a pseudo-terminal, runs an ordinary Poll against its port on the calling
// thread, then stops and joins the simulator thread and returns Poll's exit code.
int Demo(const DriverLibrary& driver, const DemoOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop) {
  // Refused before the simulator starts, as poll refuses it.
  if (!LiveFits(format, options.live)) {
    return kExitUsage;
  }
  const sim::Plant plant = sim::DefaultPlant();
  sim::SimulatorOptions simOptions;
  std::ofstream simTrace;
  // The lock keeps trace lines from interleaving; simTrace and the mutex outlive every callback,
  // because the simulator thread is joined and the simulator destroyed before they are.
  std::mutex simTraceMutex;
  if (!options.simTraceFile.empty()) {
    // A trace path that OutputFileProblem objects to is refused before anything is opened.
    if (const std::string problem = OutputFileProblem(options.simTraceFile, "trace file");
        !problem.empty()) {
      std::fprintf(stderr, "mokta: %s\n", problem.c_str());
      return kExitUsage;
    }
    simTrace.open(options.simTraceFile);
    if (!simTrace) {
      std::fprintf(stderr, "mokta: cannot write %s\n", options.simTraceFile.c_str());
      return kExitUsage;
    }
    simOptions.trace = [&](const std::string& line) {
      const std::scoped_lock lock(simTraceMutex);
      // Flushing each line keeps the file complete up to the last frame, even if the process is
      // cut short.
      simTrace << line << '\n' << std::flush;
    };
  }
  std::unique_ptr<sim::Simulator> simulator;
  try {
    // Both construction and OpenPty report failure by throwing, and either failure exits with
    // kExitPort.
    simulator = std::make_unique<sim::Simulator>(plant, simOptions);
    simulator->OpenPty();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mokta: the simulator did not start: %s\n", e.what());
    return kExitPort;
  }
  // Sent to standard error so that standard output holds only the poll's report.
  std::fprintf(stderr, "mokta: simulated plant of %zu instruments on %s\n",
               plant.instruments.size(), simulator->PortPath().c_str());
  // The simulator serves the pseudo-terminal on its own thread until the stop token is set.
  std::jthread line([&](const std::stop_token& token) { simulator->Run(token); });

  PollOptions poll;
  // Both the line's port and the first positional argument are the pseudo-terminal path, matching
  // Poll's PORT ADDRESS... form.
  poll.line.port = simulator->PortPath();
  poll.arguments.push_back(simulator->PortPath());
  for (const std::string& gate : PlantGates(plant)) {
    poll.arguments.push_back(gate);
  }
  // Only interval, rounds and live are carried over; the rest of PollOptions keeps its defaults,
  // with plan left unset.
  poll.intervalMs = options.intervalMs;
  poll.rounds = options.rounds;
  poll.live = options.live;
  const int status = Poll(driver, poll, format, trace, stop);
  // Stopped only after Poll returns, whether it finished its rounds or saw the stop flag.
  line.request_stop();
  line.join();
  return status;
}

namespace {

// The demo subcommand; CLI11 fills options_ while parsing, and Parsed then adds the
// --live/--no-live choice.
class DemoCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    subcommand
        .add_option("--interval", options_.intervalMs,
                    "milliseconds from round to round, 0 to " + std::to_string(kMaxIntervalMs))
        ->option_text("MS (" + std::to_string(DemoOptions{}.intervalMs) + ")")
        ->check(CLI::Range(0, kMaxIntervalMs));
    subcommand
        .add_option("-c,--rounds", options_.rounds,
                    "stop after this many rounds, 1 to " + std::to_string(kMaxRounds) +
                        " (0 or none: at Ctrl-C)")
        ->option_text("N")
        ->check(CLI::Range(0L, kMaxRounds));
    // live_ is optional because OnOffSwitch registers its flags on the subcommand, which only
    // Define has.
    live_.emplace(subcommand, "live", "redraw a live table (default: on a terminal)",
                  "print a line per transaction");
    subcommand
        .add_option("--sim-trace", options_.simTraceFile,
                    "the simulator's decoded frame trace, to this file")
        ->option_text("FILE");
  }
  void Parsed(const CLI::App& /*subcommand*/) override {
    // Left unset when neither flag is given.
    options_.live = live_->Value();  // without either, the output decides
  }
  int Run(const Invocation& invocation) override {
    return Demo(*invocation.driver, options_, invocation.format, invocation.trace,
                *invocation.stop);
  }

 private:
  DemoOptions options_;
  std::optional<OnOffSwitch> live_;
};

}  // namespace

std::unique_ptr<Command> MakeDemoCommand() {
  return std::make_unique<DemoCommand>();
}

}  // namespace mokta
