// mokta: a host for the driver. Loads LORVANT as the supervisory host does and
// calls VpiMain with the host's records: to announce the driver, check gate
// addresses, read, write and poll instruments, and to run a demonstration
// against the instrument simulator (where pseudo-terminals exist: the Windows
// build has no demo).

#include <kyrpro/kyrpro.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/commands.h"
#include "commands/usage_errors.h"
#include "core/driver_loader.h"
#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/wire_trace.h"
#include "platform/platform.h"

namespace mokta {
namespace {

constexpr const char* kExitCodesHeading = "exit codes (when gates end differently, the highest):\n";

constexpr const char* kPlacement =
    "\noptions such as --format, --trace and --log may stand before or after the command.";

// The help's closing part: exit codes, examples with this system's port
// names, where the tool's options stand.
std::string Footer() {
  return std::string(kExitCodesHeading) + ExitCodeTable() + "\nexamples:\n" + UsageExamples() +
         kPlacement;
}

// The tool's own options, taken before or after the command.
void AddGlobalOptions(CLI::App& app, GlobalOptions& global, std::vector<int>& logLevels) {
  app.add_option("--driver", global.driverPath, "path of the driver library")
      ->capture_default_str();
  app.add_option("--log", logLevels, "err levels to show on standard error (8, 32, 64; default 32)")
      ->option_text("8,32,64")
      ->check(CLI::IsMember({KYRPRO_LEVEL_INFO, KYRPRO_LEVEL_OPERATOR, KYRPRO_LEVEL_DETAIL}))
      ->delimiter(',');
  const std::map<std::string, OutputFormat> formats{
      {"table", OutputFormat::kTable}, {"csv", OutputFormat::kCsv}, {"json", OutputFormat::kJson}};
  app.add_option("--format", global.format, "output for people or programs")
      ->option_text("table|csv|json (table)")
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case));
  app.add_option("--trace", global.traceFile,
                 "write a timestamped wire trace to this file (decode: read one)");
}

// The wire trace of a command that talks to instruments, named to the
// driver before its first request. A LORVANT_TRACE of the user's own is kept:
// the driver writes there, and the tool measures no turnaround. False, with
// the reason on standard error, when the two collide or the trace cannot be
// started.
bool StartTrace(const std::string& traceFile, std::unique_ptr<WireTrace>& trace) {
  const char* own = std::getenv("LORVANT_TRACE");  // NOLINT(concurrency-mt-unsafe)
  if (own != nullptr && *own != '\0') {
    if (!traceFile.empty()) {
      std::fprintf(stderr,
                   "mokta: --trace and LORVANT_TRACE (%s) both name a wire trace: unset "
                   "LORVANT_TRACE or leave out --trace\n",
                   own);
      return false;
    }
    std::fprintf(stderr,
                 "mokta: LORVANT_TRACE is set: the driver writes its wire trace to %s, and no "
                 "turnaround is measured\n",
                 own);
    return true;
  }
  std::string problem;
  trace = WireTrace::Start(traceFile, &problem);
  if (!trace && !problem.empty()) {
    std::fprintf(stderr, "mokta: %s\n", problem.c_str());
    return false;
  }
  return true;
}

// Runs the command the parse chose, with what it needs: the driver loaded,
// and for a command that talks, the wire trace and Ctrl-C handling.
int RunCommand(Command& command, const GlobalOptions& global) {
  Invocation invocation;
  invocation.format = global.format;
  invocation.traceFile = global.traceFile;
  invocation.stop = &StopRequested();
  std::unique_ptr<WireTrace> trace;
  if (command.Talks()) {
    if (!StartTrace(global.traceFile, trace)) {
      return kExitUsage;
    }
    invocation.trace = trace.get();
    // Ctrl-C ends a request after the transaction in progress, so that every
    // channel is closed cleanly; a second Ctrl-C ends the tool at once.
    CatchStopRequests();
  }
  if (!command.NeedsDriver()) {
    return command.Run(invocation);
  }
  const DriverLibrary driver(global.driverPath);
  if (!driver.Loaded()) {
    std::fprintf(stderr, "mokta: %s\n", driver.Error().c_str());
    return kExitDriver;
  }
  const MessageLog log(driver, global.shownLevels);
  invocation.driver = &driver;
  return command.Run(invocation);
}

int Run(int argc, char** argv) {
  CLI::App app{"mokta: runs the LORVANT driver as its host does"};
  app.require_subcommand(1);
  // The tool's own options are taken after the command too; set before the
  // commands are added, which inherit it.
  app.fallthrough();
  app.set_version_flag("--version", std::string("mokta ") + MOKTA_VERSION);
  GlobalOptions global;
  global.driverPath = DefaultDriverPath();
  std::vector<int> logLevels{KYRPRO_LEVEL_OPERATOR};
  AddGlobalOptions(app, global, logLevels);

  struct Defined {
    CLI::App* subcommand;
    std::unique_ptr<Command> command;
  };
  std::vector<Defined> commands;
  for (const CommandEntry& entry : Commands()) {
    CLI::App* subcommand = app.add_subcommand(entry.name, entry.description);
    if (*entry.description == '\0') {
      subcommand->group("");  // left out of the help
    }
    commands.push_back({subcommand, entry.make()});
    commands.back().command->Define(*subcommand);
  }
  app.footer(Footer());
  app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
    std::vector<std::string> names;
    for (const CLI::App* command : failed->get_subcommands({})) {
      if (!command->get_group().empty()) {
        names.push_back(command->get_name());
      }
    }
    return "mokta: " + PlainUsageError(error.what(), names, failed->remaining()) +
           "\nRun with --help for more information.\n";
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitUsage;
  }
  for (const int level : logLevels) {
    global.shownLevels |= level;
  }
  for (Defined& defined : commands) {
    if (defined.subcommand->parsed()) {
      defined.command->Parsed(*defined.subcommand);
      return RunCommand(*defined.command, global);
    }
  }
  return kExitUsage;  // not reached: a command is required
}

}  // namespace
}  // namespace mokta

int main(int argc, char** argv) {
  try {
    return mokta::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mokta: %s\n", e.what());
    return mokta::ExitCodeFor(e);
  }
}
