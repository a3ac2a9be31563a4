// poll: the command line, or a configuration file, turned into a poll.
#include "commands/command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/line_options.h"
#include "commands/transfer.h"
#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/stats.h"
#include "core/tool_limits.h"
#include "core/wire_trace.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"
#include "platform/platform.h"
#include "poll/poll.h"
#include "poll/poll_rows.h"

namespace mokta {

// Builds a PollConfig from one of two sources, a TOML file or the PORT ADDRESS... arguments, and
// lays the command line's --interval, --rounds and --plan over it. Any usage problem returns
// kExitUsage before RunPoll is reached. The view is then picked: kQuiet for -q, otherwise kLive or
// kStream.
int Poll(const DriverLibrary& driver, const PollOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop) {
  PollConfig config;
  // A file holds the whole configuration, so positional arguments next to --config are refused
  // rather than merged.
  if (!options.configFile.empty()) {
    if (!options.arguments.empty()) {
      std::fprintf(stderr, "mokta: give either --config FILE or PORT ADDRESS..., not both\n");
      return kExitUsage;
    }
    std::string problem;
    if (!LoadPollConfig(options.configFile, config, &problem)) {
      std::fprintf(stderr, "mokta: %s\n", problem.c_str());
      return kExitUsage;
    }
  } else {
    // The port and at least one gate are needed: "poll COM3" alone is refused, "poll COM3 01005"
    // polls one gate.
    if (options.arguments.size() < 2) {
      std::fprintf(stderr, "mokta: poll needs PORT ADDRESS... or --config FILE\n");
      return kExitUsage;
    }
    PollChannel channel;
    channel.line = options.line;
    // The first positional argument replaces any port in line. The rest are kept as address text,
    // one gate each.
    channel.line.port = options.arguments.front();
    if (!TakesLine(channel.line)) {
      return kExitUsage;
    }
    channel.gates.assign(options.arguments.begin() + 1, options.arguments.end());
    config.channels.push_back(channel);
  }
  // value_or keeps the file's value, or PollConfig's default, when the option was not given.
  // --interval 500 with a file that sets 1000 polls every 500 ms.
  config.intervalMs = options.intervalMs.value_or(config.intervalMs);
  config.rounds = options.rounds.value_or(config.rounds);
  config.plan = options.plan.value_or(config.plan);
  // -q is handled before the live checks. QuietFits receives false both for --no-live and for no
  // switch; only --live passes true.
  if (options.quiet) {
    return QuietFits(format, options.live.value_or(false))
               ? RunPoll(driver, config, format, PollView::kQuiet, trace, stop)
               : kExitUsage;
  }
  // LiveFits is handed the switch as given, unset included, so it can tell an explicit --live or
  // --no-live from none.
  if (!LiveFits(format, options.live)) {
    return kExitUsage;
  }
  // With neither switch, only a table written to a terminal redraws live. The same table piped to
  // a file, or CSV and JSON, streams a row per transaction.
  const bool live = options.live.value_or(format == OutputFormat::kTable && StdoutIsTerminal());
  return RunPoll(driver, config, format, live ? PollView::kLive : PollView::kStream, trace, stop);
}

namespace {

class PollCommand final : public Command {
 public:
  // The positional option takes every argument that is not an option, so the port and all the
  // addresses land in one vector.
  void Define(CLI::App& subcommand) override {
    subcommand.add_option("port_and_gates", options_.arguments,
                          "PORT ADDRESS... (or use --config)");
    subcommand.add_option("--config", options_.configFile, "poll configuration file (TOML)")
        ->option_text("FILE");
    subcommand
        .add_option("--interval", options_.intervalMs,
                    "milliseconds from round to round, 0 to " + std::to_string(kMaxIntervalMs))
        ->option_text("MS (" + std::to_string(PollConfig{}.intervalMs) + ")")
        ->check(CLI::Range(0, kMaxIntervalMs));
    // 0 is accepted, as well as an absent option: both leave the poll running until Ctrl-C.
    subcommand
        .add_option("-c,--rounds", options_.rounds,
                    "stop after this many rounds, 1 to " + std::to_string(kMaxRounds) +
                        " (0 or none: at Ctrl-C)")
        ->option_text("N")
        ->check(CLI::Range(0L, kMaxRounds));
    // The switches live in optionals because an OnOffSwitch registers its --NAME and --no-NAME
    // pair on the subcommand when it is built. That subcommand exists only once Define runs.
    live_.emplace(subcommand, "live",
                  "redraw a live table (default: when the output is a terminal and a table)",
                  "print a line or row per transaction");
    AddQuietFlag(subcommand, options_.quiet, "a line per transaction (a block's values on one)");
    plan_.emplace(subcommand, "plan",
                  "read neighbouring gates of an instrument as one block (default)",
                  "read gate by gate (also plan = false in --config)");
    AddLineOptions(subcommand, options_.line);
  }
  // Runs after parsing, and needs Define to have emplaced both switches. Until it runs,
  // options_.live and options_.plan keep their initial values.
  void Parsed(const CLI::App& /*subcommand*/) override {
    // Without either switch, the output (live) or the configuration (plan)
    // decides.
    options_.live = live_->Value();
    options_.plan = plan_->Value();
  }
  // The driver and stop pointers of the invocation are dereferenced, so both must be set for poll.
  int Run(const Invocation& invocation) override {
    return Poll(*invocation.driver, options_, invocation.format, invocation.trace,
                *invocation.stop);
  }

 private:
  PollOptions options_;
  std::optional<OnOffSwitch> live_;
  std::optional<OnOffSwitch> plan_;
};

}  // namespace

std::unique_ptr<Command> MakePollCommand() {
  return std::make_unique<PollCommand>();
}

}  // namespace mokta
