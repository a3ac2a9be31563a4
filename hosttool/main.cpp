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
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/scan.h"
#include "core/channel.h"
#include "core/driver_loader.h"
#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/tool_limits.h"
#include "core/wire_trace.h"
#include "platform/platform.h"
#include "poll/poll.h"

namespace mokta {
namespace {

constexpr const char* kExitCodes =
    "exit codes (when gates end differently, the highest):\n"
    "  0    every request succeeded\n"
    "  1    the driver library could not be loaded\n"
    "  2    bad command line, value or configuration file (nothing was sent)\n"
    "  3    the driver refused a gate address\n"
    "  4    the port could not be opened (missing, busy, settings refused) or was lost\n"
    "  5    an instrument did not answer (scan: no id answered)\n"
    "  6    an answer came but the transaction failed (or decode found a bad frame)\n"
    "  7    the instrument has no such parameter (it answered EOT)\n"
    "  130  read, write or scan interrupted by Ctrl-C (a poll stopped by Ctrl-C ends as it went)\n"
    "\n"
    "examples:\n";

constexpr const char* kPlacement =
    "\noptions such as --format, --trace and --log may stand before or after the command.";

// The help's closing part: exit codes, examples with this system's port
// names, where the tool's options stand.
std::string Footer() {
  return std::string(kExitCodes) + UsageExamples() + kPlacement;
}

// Baud rates the host's line record can carry: it holds the rate in 16 bits.
CLI::Validator BaudRate() {
  return {[](std::string& text) -> std::string {
            long long rate = 0;
            try {
              std::size_t used = 0;
              rate = std::stoll(text, &used);
              if (used != text.size()) {
                rate = -1;
              }
            } catch (const std::exception&) {
              rate = -1;
            }
            if (rate < kMinBaudRate || rate > kMaxBaudRate) {
              return "baud rate " + text +
                     " cannot be sent: the host's line record holds the rate in 16 bits, so " +
                     std::to_string(kMinBaudRate) + " to " + std::to_string(kMaxBaudRate);
            }
            return "";
          },
          "", "baud rate"};
}

// 1, 1.5 or 2 stop bits, as LineSettings codes them.
CLI::Validator StopBits() {
  return {[](std::string& text) -> std::string {
            static const std::map<std::string, std::string> kCodes{
                {"1", std::to_string(LORVANT_STOP_BITS_ONE)},
                {"1.5", std::to_string(LORVANT_STOP_BITS_ONE_AND_HALF)},
                {"2", std::to_string(LORVANT_STOP_BITS_TWO)}};
            const auto found = kCodes.find(text);
            if (found == kCodes.end()) {
              return "stop bits are 1, 1.5 or 2, not '" + text + "'";
            }
            text = found->second;
            return "";
          },
          "", "stop bits"};
}

void AddLineOptions(CLI::App* command, LineOptions& line) {
  command
      ->add_option("--baud", line.baudRate,
                   "baud rate, " + std::to_string(kMinBaudRate) + " to " +
                       std::to_string(kMaxBaudRate) + " (the host holds it in 16 bits)")
      ->option_text("RATE (" + std::to_string(LineOptions{}.baudRate) + ")")
      ->check(BaudRate());
  command->add_option("--data-bits", line.dataBits, "data bits")
      ->option_text("5|6|7|8 (8)")
      ->check(CLI::Range(5, 8));
  command->add_option("--parity", line.parity, "parity")
      ->option_text("none|odd|even|mark|space (even)")
      ->transform(CLI::CheckedTransformer(ParityNames(), CLI::ignore_case));
  command->add_option("--stop-bits", line.stopBits, "stop bits")
      ->option_text("1|1.5|2 (1)")
      ->transform(StopBits());
  command
      ->add_option("--timeout", line.timeoutMs,
                   "reply time-out per byte, " + std::to_string(kMinTimeoutMs) + " to " +
                       std::to_string(kMaxTimeoutMs) + " ms (sent in units of 10 ms)")
      ->option_text("MS (" + std::to_string(LineOptions{}.timeoutMs) + ")")
      ->check(CLI::Range(kMinTimeoutMs, kMaxTimeoutMs));
  command
      ->add_option("--channel", line.channelNumber,
                   "channel number (names the initialisation file)")
      ->option_text("N (0)");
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
  app.add_option("--driver", global.driverPath, "path of the driver library")
      ->capture_default_str();
  std::vector<int> logLevels{KYRPRO_LEVEL_OPERATOR};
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

  auto* info = app.add_subcommand("info", "show the driver's announcement (VpiInfo and banner)");

  auto* check = app.add_subcommand("check", "check gate addresses as the host does before polling");
  CheckOptions checkOptions;
  check
      ->add_option("address", checkOptions.addresses,
                   "gate addresses, for example 0A001 0a0017 IFG")
      ->required();
  const std::map<std::string, int32_t> kinds{
      {"analog", kAnalogKind}, {"digital", kDigitalKind}, {"string", kStringKind}};
  check
      ->add_option("--kind", checkOptions.gateKind,
                   "gate kind: analog, digital or string (default: by form)")
      ->option_text("analog|digital|string")
      ->transform(CLI::CheckedTransformer(kinds, CLI::ignore_case));
  check
      ->add_option("--block", checkOptions.blockSize,
                   "check as a block of N parameters, 1 (a single gate) to 127")
      ->option_text("N")
      ->check(CLI::Range(1, kMaxBlockSize));

  auto* read =
      app.add_subcommand("read", "read gates: single values, bits, format codes or a block");
  TransferOptions readOptions;
  read->add_option("port", readOptions.line.port, PortHelp())->required();
  read->add_option("address", readOptions.items,
                   "gate addresses: 01005 a value, 010057 bit 7, 01005. the format code, IFG the "
                   "inter-frame gap; ADDRESS:N a block of N (1 to 127)")
      ->required();
  read->add_option("--count", readOptions.count,
                   "read each address without :N as a block of N parameters, 1 (a single read) to "
                   "127; the first parameter plus N must be 127 at most")
      ->option_text("N")
      ->check(CLI::Range(1, kMaxBlockSize));
  read->add_flag("-q,--quiet", readOptions.quiet,
                 "print the values alone: a line per gate (a block's values on one), no header, "
                 "no statistics; failures on standard error");
  AddLineOptions(read, readOptions.line);

  auto* write = app.add_subcommand("write", "write gates by read-modify-write");
  TransferOptions writeOptions;
  write->add_option("port", writeOptions.line.port, PortHelp())->required();
  write->add_option("assignment", writeOptions.items, "ADDRESS=VALUE (decimal or 0x hexadecimal)")
      ->required();
  AddLineOptions(write, writeOptions.line);

  auto* poll =
      app.add_subcommand("poll", "read gates every interval, with a live table and statistics");
  PollOptions pollOptions;
  poll->add_option("port_and_gates", pollOptions.arguments, "PORT ADDRESS... (or use --config)");
  poll->add_option("--config", pollOptions.configFile, "poll configuration file (TOML)");
  poll->add_option("--interval", pollOptions.intervalMs, "milliseconds from round to round")
      ->check(CLI::Range(0, kMaxIntervalMs));
  poll->add_option("-c,--rounds", pollOptions.rounds,
                   "stop after this many rounds (default: Ctrl-C)")
      ->check(CLI::Range(0L, kMaxRounds));
  auto* pollLive =
      poll->add_flag("--live,!--no-live", pollOptions.live,
                     "redraw a live table (default: when the output is a terminal and a table)");
  poll->add_flag("-q,--quiet", pollOptions.quiet,
                 "print the values alone: a line per transaction (a block's values on one), no "
                 "statistics; failures on standard error");
  auto* pollPlan = poll->add_flag(
      "--plan,!--no-plan", pollOptions.plan,
      "read neighbouring gates of an instrument as one block (default; --no-plan: gate by gate, "
      "also plan = false in --config)");
  AddLineOptions(poll, pollOptions.line);

  auto* scan = app.add_subcommand(
      "scan", "find the instrument ids that answer on a line: a single read of parameter 0 each");
  ScanOptions scanOptions;
  scan->add_option("port", scanOptions.line.port, PortHelp())->required();
  scan->add_option("--ids", scanOptions.ids,
                   "instrument ids to probe, A-B or A in hexadecimal as an address writes them")
      ->option_text("A-B (00-8F)");
  scan->add_flag("--all", scanOptions.all,
                 "the table shows every id probed, also those that did not answer (CSV and JSON "
                 "always do)");
  AddLineOptions(scan, scanOptions.line);
  scan->get_option("--timeout")
      ->option_text("MS (" + std::to_string(kScanTimeoutMs) +
                    ", or 3 characters' time at the baud rate when longer)");

  auto* decode =
      app.add_subcommand("decode", "explain request, reply and write frames and check their BCC");
  std::vector<std::string> hex;
  decode->add_option("hex", hex,
                     "frame bytes in hexadecimal, for example 04 81 85 84 05; - reads them from "
                     "standard input (any white space, as many frames as come); --trace FILE "
                     "explains every frame of a wire trace, the driver's or mokta-sim's");

#if MOKTA_HAS_DEMO
  auto* demo =
      app.add_subcommand("demo", "start the simulator on a pseudo-terminal and poll its plant");
  DemoOptions demoOptions;
  demo->add_option("--interval", demoOptions.intervalMs, "milliseconds from round to round")
      ->capture_default_str()
      ->check(CLI::Range(0, kMaxIntervalMs));
  demo->add_option("-c,--rounds", demoOptions.rounds,
                   "stop after this many rounds (default: Ctrl-C)")
      ->check(CLI::Range(0L, kMaxRounds));
  auto* demoLive = demo->add_flag("--live,!--no-live", demoOptions.live,
                                  "redraw a live table (default: on a terminal)");
  demo->add_option("--sim-trace", demoOptions.simTraceFile,
                   "the simulator's decoded frame trace, to this file");
#else
  // Hidden: asked for, it says in one line why there is none.
  auto* demo = app.add_subcommand("demo", "")->group("");
  demo->set_help_flag();
  demo->fallthrough(false);
  demo->prefix_command();
#endif
  app.footer(Footer());

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitUsage;
  }
  // Without either flag, the output decides.
  if (pollLive->count() == 0) {
    pollOptions.live.reset();
  }
  scanOptions.timeoutGiven = scan->count("--timeout") > 0;
  if (pollPlan->count() == 0) {
    pollOptions.plan.reset();
  }
#if MOKTA_HAS_DEMO
  if (demoLive->count() == 0) {
    demoOptions.live.reset();
  }
  const bool demoParsed = demo->parsed();
#else
  if (demo->parsed()) {
    std::fprintf(stderr,
                 "mokta: demo needs the instrument simulator, which runs on Linux: run the demo "
                 "there, or poll an instrument on a COM port here\n");
    return kExitUsage;
  }
  const bool demoParsed = false;
#endif
  for (const int level : logLevels) {
    global.shownLevels |= level;
  }

  if (decode->parsed()) {
    return Decode(hex, global.traceFile, global.format);
  }

  // The trace must be named to the driver before its first request. A
  // LORVANT_TRACE of the user's own is kept: the driver writes there, and
  // the tool measures no turnaround.
  std::unique_ptr<WireTrace> trace;
  const bool talks =
      read->parsed() || write->parsed() || poll->parsed() || scan->parsed() || demoParsed;
  if (talks) {
    const char* own = std::getenv("LORVANT_TRACE");  // NOLINT(concurrency-mt-unsafe)
    if (own != nullptr && *own != '\0') {
      if (!global.traceFile.empty()) {
        std::fprintf(stderr,
                     "mokta: --trace and LORVANT_TRACE (%s) both name a wire trace: unset "
                     "LORVANT_TRACE or leave out --trace\n",
                     own);
        return kExitUsage;
      }
      std::fprintf(stderr,
                   "mokta: LORVANT_TRACE is set: the driver writes its wire trace to %s, and no "
                   "turnaround is measured\n",
                   own);
    } else {
      std::string problem;
      trace = WireTrace::Start(global.traceFile, &problem);
      if (!trace && !problem.empty()) {
        std::fprintf(stderr, "mokta: %s\n", problem.c_str());
        return kExitUsage;
      }
    }
  }
  // Ctrl-C ends a request after the transaction in progress, so that every
  // channel is closed cleanly; a second Ctrl-C ends the tool at once.
  if (talks) {
    CatchStopRequests();
  }

  const DriverLibrary driver(global.driverPath);
  if (!driver.Loaded()) {
    std::fprintf(stderr, "mokta: %s\n", driver.Error().c_str());
    return kExitDriver;
  }
  const MessageLog log(driver, global.shownLevels);
  if (info->parsed()) {
    return Info(driver, global.format);
  }
  if (check->parsed()) {
    return Check(driver, checkOptions, global.format);
  }
  if (read->parsed()) {
    return Read(driver, readOptions, global.format, trace.get(), StopRequested());
  }
  if (write->parsed()) {
    return Write(driver, writeOptions, global.format, trace.get(), StopRequested());
  }
  if (poll->parsed()) {
    return Poll(driver, pollOptions, global.format, trace.get(), StopRequested());
  }
  if (scan->parsed()) {
    return Scan(driver, scanOptions, global.format, trace.get(), StopRequested());
  }
#if MOKTA_HAS_DEMO
  return Demo(driver, demoOptions, global.format, trace.get(), StopRequested());
#else
  return kExitUsage;
#endif
}

}  // namespace
}  // namespace mokta

int main(int argc, char** argv) {
  try {
    return mokta::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mokta: %s\n", e.what());
    return mokta::kExitDriver;
  }
}
