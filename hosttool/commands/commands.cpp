// The host tool's one-shot commands: info, check, read, write, decode, and
// poll's command line turned into a poll configuration.
#include "commands/commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/stats.h"
#include "core/wire_trace.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"
#include "platform/platform.h"
#include "poll/poll.h"
#include "poll/poll_rows.h"

namespace mokta {
namespace {

// The highest value ValueFitsGate lets a write put into a format-code gate, so format codes run
// from 0 to 4.
constexpr uint16_t kMaxFormatCode = 4;

// The banner's code page 437 box characters, in UTF-8; other bytes above
// 0x7F show as '?', control characters are left out.
std::string BannerText(const char* banner) {
  // Built byte by byte up to the terminating NUL; a null banner gives an empty string, because the
  // loop condition checks the pointer first.
  std::string text;
  for (const char* c = banner; c != nullptr && *c != '\0'; ++c) {
    switch (static_cast<unsigned char>(*c)) {
      // Six code page 437 bytes become the double-line box corners and edges. For example, the
      // bytes 0xC9 0xCD 0xBB come out as a top-left corner, a horizontal edge and a top-right
      // corner.
      case 0xC9:
        text += "\u2554";
        break;
      case 0xBB:
        text += "\u2557";
        break;
      case 0xC8:
        text += "\u255A";
        break;
      case 0xBC:
        text += "\u255D";
        break;
      case 0xCD:
        text += "\u2550";
        break;
      case 0xBA:
        text += "\u2551";
        break;
      case '\n':
        text += '\n';
        break;
      default:
        // Any other high byte shows as a single '?'. Control bytes other than the line feed, such
        // as a backspace, tab or carriage return, fall through both tests and are dropped.
        if (static_cast<unsigned char>(*c) >= 0x80) {
          text += '?';
        } else if (static_cast<unsigned char>(*c) >= 0x20) {
          text += *c;
        }
    }
  }
  return text;
}

// The form column's word for a parsed format number 0 to 4; any other number shows as "?".
const char* FormName(int32_t format) {
  switch (format) {
    case 0:
      return "value";
    case 1:
      return "value*";
    case 2:
      return "format";
    case 3:
      return "format*";
    case 4:
      return "IFG";
    default:
      return "?";
  }
}

// Eight characters hold "0x", four hex digits and the NUL, and a 16-bit value never needs more
// than four digits. For example, 300 gives "0x012C".
std::string HexWord(uint16_t value) {
  std::vector<char> text(8);
  std::snprintf(text.data(), text.size(), "0x%04X", value);
  return text.data();
}

void PrintSummary(const char* what, const Counters& counters, WireTrace* trace,
                  const WireFigures& frames, std::FILE* out) {
  // The ok count is derived as transactions minus failures rather than counted on its own.
  std::fprintf(out,
               "\n--- %s statistics ---\n%llu transactions, %llu ok, %llu failed\nlatency %s\n",
               what, static_cast<unsigned long long>(counters.transactions),
               static_cast<unsigned long long>(counters.transactions - counters.failures),
               static_cast<unsigned long long>(counters.failures),
               Describe(Summarise(counters.latencyMs)).c_str());
  // Turnaround and frame counts come only from the wire trace, so without one the summary stops at
  // latency.
  if (trace != nullptr) {
    std::fprintf(out, "turnaround %s\n", Describe(Summarise(counters.turnaroundMs)).c_str());
    std::fprintf(out, "frames sent: %d requests, %d NAKs; reply blocks received: %d\n",
                 frames.attempts, frames.naks, frames.replyBlocks);
  }
}

// A "0x" or "0X" prefix followed by at least one more character switches to base 16. "0x" alone
// stays decimal and then fails at the 'x'.
std::optional<uint16_t> ParseValue(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Rejects empty text, trailing characters, out-of-range numbers and anything above 0xFFFF. For
  // example, "0x1F" gives 31, while "65536" and "12a" both give nullopt; from_chars into an
  // unsigned accepts no sign or leading blank.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Counts a transaction and its figures; returns what the wire trace showed
// of it (nothing measured without a trace, or for the pseudo-gate). frames
// adds up the counts of every transaction.
WireFigures Count(const Gate& gate, const Outcome& outcome, const HostChannel& channel,
                  WireTrace* trace, Counters& counters, WireFigures& frames) {
  // Starts out as all zeros; an IFG pseudo-gate returns it as is and is left out of every counter.
  WireFigures wire;
  if (gate.IsIfg()) {
    return wire;  // the pseudo-gate makes no traffic: not a transaction
  }
  if (trace != nullptr) {
    // Figures are taken for this channel's port handle. A negative turnaround means none was
    // measured, so it is kept out of the statistics.
    wire = trace->Collect(channel.PortHandle());
    if (wire.TurnaroundMs() >= 0) {
      counters.turnaroundMs.push_back(wire.TurnaroundMs());
    }
    frames.attempts += wire.attempts;
    frames.naks += wire.naks;
    frames.replyBlocks += wire.replyBlocks;
  }
  ++counters.transactions;
  // Latency is recorded for failed transactions too, so the latency summary covers every request
  // that was sent.
  counters.latencyMs.push_back(outcome.latencyMs);
  if (outcome.result != 0) {
    ++counters.failures;
  }
  return wire;
}

// What a write's gate held before it: the driver leaves the whole parameter
// it read; a bit gate held one bit of it.
unsigned Before(const Gate& gate, const Outcome& outcome) {
  // values[0] is the whole parameter word the driver read. Callers only reach this when
  // outcome.beforeKnown is set.
  const unsigned word = outcome.values[0];
  // A bit gate shifts the word down by its bit number and masks one bit. For example, word 0x0024
  // at bit 5 gives (0x24 >> 5) & 1 = 1.
  return gate.IsBit() ? (word >> static_cast<unsigned>(gate.parsed.bitNumber)) & 1U : word;
}

}  // namespace

// Asks the driver for its info record through kGetVpiInfo, with no channel. Any non-zero answer
// ends with kExitProtocol before anything is printed.
int Info(const DriverLibrary& driver, OutputFormat format) {
  VpiInfo record{};
  VpiRequest request{nullptr, kGetVpiInfo, 0, 0, &record};
  const int32_t result = driver.Call(request);
  if (result != 0) {
    std::fprintf(stderr, "mokta: GetVpiInfo answered %d\n", static_cast<int>(result));
    return kExitProtocol;
  }
  const LineSettings& line = record.defaultLineSettings;
  Report report({"field", "value"});
  // A null driverName shows as an empty field rather than being passed on as a null pointer.
  report.Add({Text("driverName"), Text(record.driverName != nullptr ? record.driverName : "")});
  report.Add({Text("leadingValue"), Number(static_cast<long long>(record.leadingValue))});
  report.Add({Text("contextSize"), Number(static_cast<long long>(record.contextSize))});
  report.Add({Text("valueAfterContextSize"),
              Number(static_cast<long long>(record.valueAfterContextSize))});
  report.Add({Text("baudRate"), Number(static_cast<long long>(line.baudRate))});
  report.Add({Text("dataBits"), Number(static_cast<long long>(line.dataBits))});
  report.Add({Text("stopBits"), Number(static_cast<long long>(line.stopBits))});
  report.Add({Text("parity"), Number(static_cast<long long>(line.parity))});
  report.Add({Text("trailingValue"), Number(static_cast<long long>(record.trailingValue))});
  // The version resource of the driver's file, where the platform has one.
  const std::string fileVersion = driver.FileVersion();
  if (!fileVersion.empty()) {
    report.Add({Text("fileVersion"), Text(fileVersion)});
  }
  // The banner starts with a backspace and a line end of its own.
  std::string banner = BannerText(record.banner);
  // Drops every leading line feed. A banner made only of line feeds makes find_first_not_of return
  // npos, and erase(0, npos) then empties it.
  banner.erase(0, banner.find_first_not_of('\n'));
  // In table form the banner is printed above the table; in CSV or JSON it becomes one more field,
  // so the output stays a single report.
  if (format == OutputFormat::kTable) {
    std::printf("%s\n\n", banner.c_str());
  } else {
    report.Add({Text("banner"), Text(banner)});
  }
  report.Print(format, stdout);
  return kExitOk;
}

// Every address is parsed with the same --block size. A refused address gets a row and sets
// kExitRefused, but the addresses after it are still parsed.
int Check(const DriverLibrary& driver, const CheckOptions& options, OutputFormat format) {
  Report report({"address", "result", "instrument", "form", "pno", "bit", "width", "message"});
  int exitCode = kExitOk;
  for (const std::string& address : options.addresses) {
    // A block of 1 is a single gate, as in read.
    const bool block = options.blockSize > 1;
    GateParseRecord record{address.c_str(),
                           0,
                           options.gateKind.value_or(GateKindFor(address)),
                           block ? options.blockSize : 0,
                           {}};
    VpiRequest request{nullptr, block ? kBlockAddressParser : kSingleAddressParser, 0, 0, &record};
    MessageLog::Clear();
    if (driver.Call(request) == 0) {
      const GateAddress& a = record.address;
      report.Add({Text(address), Number(0LL), Text(InstrumentText(a.instrumentId)),
                  Text(FormName(a.format)), Number(static_cast<long long>(a.pno)),
                  Number(static_cast<long long>(a.bitNumber)),
                  Number(static_cast<long long>(a.width)), Text("")});
    } else {
      report.Add({Text(address), Number(kResultAddressRefused), Null(), Null(), Null(), Null(),
                  Null(), Text(ShortMessage(MessageLog::Last()))});
      exitCode = kExitRefused;
    }
  }
  report.Print(format, stdout);
  return exitCode;
}

// -q prints bare values, which fits neither CSV nor JSON nor the live view. It says which option
// to leave out and returns false.
bool QuietFits(OutputFormat format, bool live) {
  if (format != OutputFormat::kTable) {
    std::fprintf(stderr, "mokta: -q prints the values alone: leave out --format %s\n",
                 format == OutputFormat::kCsv ? "csv" : "json");
    return false;
  }
  if (live) {
    std::fprintf(stderr, "mokta: -q prints the values alone: leave out --live\n");
    return false;
  }
  return true;
}

// The order of steps: usage checks, then every item parsed, then the port started, then every gate
// checked, then the reads. So a bad item or port fails before anything is sent.
int Read(const DriverLibrary& driver, const TransferOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop) {
  if ((options.quiet && !QuietFits(format, false)) || !TakesPort(options.line.port)) {
    return kExitUsage;
  }
  std::vector<Gate> gates;
  for (const std::string& item : options.items) {
    std::string problem;
    auto gate = GateFromText(item, &problem);
    if (!gate) {
      std::fprintf(stderr, "mokta: %s\n", problem.c_str());
      return kExitUsage;
    }
    // An item's own :N count wins over --count, as in check.
    if (options.count > 1 && item.find(':') == std::string::npos) {
      gate->count = options.count;
    }
    gates.push_back(*gate);
  }
  HostChannel channel(driver, options.line, kFirstPortAlias);
  if (!channel.Start()) {
    std::fprintf(stderr, "mokta: %s\n", channel.Problem().c_str());
    return kExitPort;
  }
  // Every gate is checked before the first request: a request the tool
  // refuses sends nothing.
  std::vector<std::string> refusals(gates.size());
  for (std::size_t g = 0; g < gates.size(); ++g) {
    if (!channel.Check(gates[g])) {
      refusals[g] = ShortMessage(channel.Problem());
    } else if (gates[g].IsIfg() && gates[g].count > 0) {
      std::fprintf(stderr,
                   "mokta: %s: IFG, the inter-frame gap, is one pseudo-gate; it has no block\n",
                   gates[g].Label().c_str());
      return kExitUsage;
    }
  }
  Report report({"time", "gate", "pno", "value", "hex", "result", "latency_ms", "turnaround_ms",
                 "attempts", "naks", "message"});
  Counters counters;
  WireFigures frames;
  int exitCode = kExitOk;
  for (std::size_t g = 0; g < gates.size(); ++g) {
    // The stop flag is checked before each gate, so an interrupt lets the current read finish and
    // leaves the remaining gates unreported.
    if (stop) {
      exitCode = kExitInterrupted;
      break;
    }
    const Gate& gate = gates[g];
    if (!refusals[g].empty()) {
      if (options.quiet) {
        std::fprintf(stderr, "mokta: %s: %s\n", gate.Label().c_str(), refusals[g].c_str());
      }
      // Nothing was sent: the time is that of the refusal.
      report.Add({Time(std::chrono::system_clock::now()), Text(gate.Label()), Null(), Null(),
                  Null(), Number(kResultAddressRefused), Null(), Null(), Null(), Null(),
                  Text(refusals[g])});
      // Exit codes are merged with max, so across gates the largest code seen is what the command
      // returns.
      exitCode = std::max<int>(exitCode, kExitRefused);
      continue;
    }
    // A zeroed buffer of exactly the gate's word count, for the read to fill.
    const Outcome outcome =
        channel.Read(gate, std::vector<uint16_t>(static_cast<std::size_t>(gate.Words()), 0));
    const WireFigures wire = Count(gate, outcome, channel, trace, counters, frames);
    // The pseudo-gate sends nothing on the wire, so its latency cell is null.
    const Cell latency = gate.IsIfg() ? Null() : Number(outcome.latencyMs, 1);
    if (options.quiet) {
      // Values as they come, each failure on standard error at its place.
      if (outcome.result == 0) {
        std::printf("%s\n", QuietValues(outcome.values).c_str());
      } else {
        std::fprintf(stderr, "mokta: %s: %s\n", gate.Label().c_str(),
                     ShortMessage(outcome.message).c_str());
      }
      std::fflush(stdout);
    }
    if (outcome.result != 0) {
      exitCode = std::max(exitCode, ExitCodeOf(outcome));
      report.Add({Time(outcome.startedAt), Text(gate.Label()),
                  Number(static_cast<long long>(gate.parsed.pno)), Null(), Null(),
                  Number(static_cast<long long>(outcome.result)), latency, TurnaroundCell(wire),
                  AttemptsCell(gate, wire), NaksCell(gate, wire),
                  Text(ShortMessage(outcome.message))});
      continue;
    }
    // One row per value read. The pno column counts up from the gate's pno, and only the first row
    // carries the latency and wire figures. For example, a block of 3 at pno 5 gives rows for pno
    // 5, 6 and 7.
    for (std::size_t k = 0; k < outcome.values.size(); ++k) {
      const uint16_t value = outcome.values[k];
      const bool first = k == 0;
      report.Add({Time(outcome.startedAt), Text(gate.Label()),
                  gate.IsIfg()
                      ? Null()
                      : Number(static_cast<long long>(gate.parsed.pno) + static_cast<long long>(k)),
                  Number(static_cast<long long>(value)), Text(HexWord(value)), Number(0LL),
                  first ? latency : Null(), first ? TurnaroundCell(wire) : Null(),
                  first ? AttemptsCell(gate, wire) : Null(), first ? NaksCell(gate, wire) : Null(),
                  Text(gate.IsFormatCode() ? "format code"
                       : gate.IsBit()      ? "bit"
                       : gate.IsIfg()      ? "inter-frame gap, ms"
                                           : "")});
    }
  }
  // In quiet mode the values and failures were already printed as they came, so the report and
  // summary are left out.
  if (!options.quiet) {
    report.Print(format, stdout);
    if (format == OutputFormat::kTable) {
      PrintSummary("read", counters, trace, frames, stdout);
    }
  }
  if (exitCode == kExitInterrupted) {
    std::fprintf(stderr, "mokta: interrupted\n");
  }
  return exitCode;
}

// Bit gates take 0 or 1, and format-code gates take 0 to kMaxFormatCode; every other gate takes
// any 16-bit value. problem is written only when the answer is false.
bool ValueFitsGate(const Gate& gate, uint16_t value, std::string* problem) {
  if (gate.IsBit() && value > 1) {
    *problem = "a bit takes 0 or 1";
    return false;
  }
  if (gate.IsFormatCode() && value > kMaxFormatCode) {
    *problem = "a format code takes 0 to 4";
    return false;
  }
  return true;
}

// Write has no quiet mode. Every item must be ADDRESS=VALUE before the port is started, and every
// address and value is checked before the first write.
int Write(const DriverLibrary& driver, const TransferOptions& options, OutputFormat format,
          WireTrace* trace, const std::atomic<bool>& stop) {
  if (!TakesPort(options.line.port)) {
    return kExitUsage;
  }
  struct Assignment {
    Gate gate;
    uint16_t value;
    std::string text;
    // Empty when the address was accepted; otherwise the row is reported as refused and nothing is
    // sent for it.
    std::string refusal;  // the driver's, when it refused the address
  };
  std::vector<Assignment> assignments;
  for (const std::string& item : options.items) {
    // The split is at the first '='. For example, "0A001=0x10" gives the address "0A001" and the
    // value 16, and an item with no '=' fails as not ADDRESS=VALUE.
    const auto equals = item.find('=');
    const auto value = equals == std::string::npos
                           ? std::nullopt
                           : ParseValue(std::string_view(item).substr(equals + 1));
    if (!value) {
      std::fprintf(
          stderr,
          "mokta: '%s' is not ADDRESS=VALUE with a VALUE from 0 to 65535 (or 0x0000 to 0xFFFF)\n",
          item.c_str());
      return kExitUsage;
    }
    Gate gate;
    gate.address = item.substr(0, equals);
    assignments.push_back({gate, *value, item, ""});
  }
  HostChannel channel(driver, options.line, kFirstPortAlias);
  if (!channel.Start()) {
    std::fprintf(stderr, "mokta: %s\n", channel.Problem().c_str());
    return kExitPort;
  }
  // Every address and value is checked before the first request.
  for (Assignment& assignment : assignments) {
    std::string problem;
    if (!channel.Check(assignment.gate)) {
      assignment.refusal = ShortMessage(channel.Problem());
    } else if (!ValueFitsGate(assignment.gate, assignment.value, &problem)) {
      std::fprintf(stderr, "mokta: '%s': %s\n", assignment.text.c_str(), problem.c_str());
      return kExitUsage;
    }
  }
  Report report({"time", "gate", "value", "before", "result", "latency_ms", "turnaround_ms",
                 "attempts", "naks", "message"});
  Counters counters;
  WireFigures frames;
  int exitCode = kExitOk;
  for (Assignment& assignment : assignments) {
    if (stop) {
      exitCode = kExitInterrupted;
      break;
    }
    const Gate& gate = assignment.gate;
    if (!assignment.refusal.empty()) {
      report.Add({Time(std::chrono::system_clock::now()), Text(gate.address),
                  Number(static_cast<long long>(assignment.value)), Null(),
                  Number(kResultAddressRefused), Null(), Null(), Null(), Null(),
                  Text(assignment.refusal)});
      exitCode = std::max<int>(exitCode, kExitRefused);
      continue;
    }
    const Outcome outcome = channel.Write(gate, assignment.value);
    const WireFigures wire = Count(gate, outcome, channel, trace, counters, frames);
    if (outcome.result != 0) {
      exitCode = std::max(exitCode, ExitCodeOf(outcome));
    }
    // The before column is filled only when the outcome says the old value was read. A bit gate
    // shows just its own bit of that word.
    report.Add(
        {Time(outcome.startedAt), Text(gate.address),
         Number(static_cast<long long>(assignment.value)),
         outcome.beforeKnown ? Number(static_cast<long long>(Before(gate, outcome))) : Null(),
         Number(static_cast<long long>(outcome.result)),
         gate.IsIfg() ? Null() : Number(outcome.latencyMs, 1), TurnaroundCell(wire),
         AttemptsCell(gate, wire), NaksCell(gate, wire), Text(ShortMessage(outcome.message))});
  }
  report.Print(format, stdout);
  if (format == OutputFormat::kTable) {
    PrintSummary("write", counters, trace, frames, stdout);
  }
  if (exitCode == kExitInterrupted) {
    std::fprintf(stderr, "mokta: interrupted\n");
  }
  return exitCode;
}

// A poll is set up either from a --config file or from PORT followed by gate addresses, never
// both. Interval, rounds and plan from the command line replace the configuration's values only
// when they are given.
int Poll(const DriverLibrary& driver, const PollOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop) {
  PollConfig config;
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
    if (options.arguments.size() < 2) {
      std::fprintf(stderr, "mokta: poll needs PORT ADDRESS... or --config FILE\n");
      return kExitUsage;
    }
    PollChannel channel;
    channel.line = options.line;
    // The first argument is the port and the rest are its gates, making a configuration with a
    // single channel.
    channel.line.port = options.arguments.front();
    if (!TakesPort(channel.line.port)) {
      return kExitUsage;
    }
    channel.gates.assign(options.arguments.begin() + 1, options.arguments.end());
    config.channels.push_back(channel);
  }
  config.intervalMs = options.intervalMs.value_or(config.intervalMs);
  config.rounds = options.rounds.value_or(config.rounds);
  config.plan = options.plan.value_or(config.plan);
  // In quiet mode, --live defaults to off for the QuietFits test.
  if (options.quiet) {
    return QuietFits(format, options.live.value_or(false))
               ? RunPoll(driver, config, format, PollView::kQuiet, trace, stop)
               : kExitUsage;
  }
  // Without --live, the live view is chosen only for table output to a terminal; otherwise rows
  // are streamed.
  const bool live = options.live.value_or(format == OutputFormat::kTable && StdoutIsTerminal());
  return RunPoll(driver, config, format, live ? PollView::kLive : PollView::kStream, trace, stop);
}

namespace {

// One frame's row: what it is and whether its check character is right;
// a bad frame makes the exit code kExitProtocol.
std::vector<Cell> FrameCells(std::span<const uint8_t> frame, int& exitCode) {
  const wire::Description description = wire::Describe(frame);
  const bool control = description.kind == wire::FrameKind::Control;
  // An unknown frame, or a non-control frame with a wrong check character, sets kExitProtocol.
  // Nothing ever resets it to ok, so one bad frame marks the whole run.
  if (description.kind == wire::FrameKind::Unknown || (!control && !description.bccOk)) {
    exitCode = kExitProtocol;
  }
  // Control frames have no check character, so their bcc column shows "-".
  return {Text(wire::Hex(frame)),
          Text(control             ? "-"
               : description.bccOk ? "ok"
                                   : "wrong"),
          Text(description.text)};
}

int DecodeBytes(const std::vector<uint8_t>& bytes, OutputFormat format) {
  Report report({"frame", "bcc", "meaning"});
  int exitCode = kExitOk;
  // SplitFrames cuts the byte run into frames, and each frame gets one row in order.
  for (const auto& frame : wire::SplitFrames(bytes)) {
    report.Add(FrameCells(frame, exitCode));
  }
  report.Print(format, stdout);
  return exitCode;
}

// Hex bytes from standard input, any number of lines, as many frames as come.
int DecodeInput(std::istream& in, OutputFormat format) {
  std::vector<uint8_t> bytes;
  std::string line;
  // Lines made only of blanks are skipped but still counted, so an error's "-:N" names the real
  // line of standard input. The first bad line stops the decode.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r\f\v") == std::string::npos) {
      continue;
    }
    const auto parsed = wire::ParseHex(line);
    if (!parsed) {
      std::fprintf(stderr, "mokta: -:%d: '%s' is not a run of hexadecimal bytes\n", number,
                   line.c_str());
      return kExitUsage;
    }
    bytes.insert(bytes.end(), parsed->begin(), parsed->end());
  }
  // Input that holds only blank lines, or none at all, is a usage error rather than an empty
  // report.
  if (bytes.empty()) {
    std::fprintf(stderr, "mokta: no bytes on standard input\n");
    return kExitUsage;
  }
  return DecodeBytes(bytes, format);
}

int DecodeTrace(const std::string& path, OutputFormat format) {
  std::ifstream file(path);
  if (!file) {
    std::error_code error;
    // exists is called with an error_code so it cannot throw; it only chooses between saying the
    // file is missing and saying it cannot be read.
    std::fprintf(stderr, "mokta: %s: %s\n", path.c_str(),
                 std::filesystem::exists(path, error) ? "the trace file cannot be read"
                                                      : "the trace file does not exist");
    return kExitUsage;
  }
  std::vector<TracedFrame> frames;
  int badLine = 0;
  std::string problem;
  // The trace reader names the line it refused, which is reported as path:line.
  if (!ReadTraceFrames(file, frames, &badLine, &problem)) {
    std::fprintf(stderr, "mokta: %s:%d: %s\n", path.c_str(), badLine, problem.c_str());
    return kExitUsage;
  }
  Report report({"seconds", "port", "direction", "frame", "bcc", "meaning"});
  int exitCode = kExitOk;
  for (const TracedFrame& frame : frames) {
    // Each traced frame adds its time to six decimals, its port (null when none was recorded) and
    // its direction in front of FrameCells' columns.
    std::vector<Cell> row{Number(frame.seconds, 6), frame.port.empty() ? Null() : Text(frame.port),
                          Text(frame.direction)};
    for (Cell& cell : FrameCells(frame.bytes, exitCode)) {
      row.push_back(std::move(cell));
    }
    report.Add(std::move(row));
  }
  report.Print(format, stdout);
  return exitCode;
}

}  // namespace

int Decode(const std::vector<std::string>& hex, const std::string& traceFile, OutputFormat format) {
  if (!traceFile.empty()) {
    // Bytes on the command line and --trace exclude each other; a lone "-" reads hex from standard
    // input instead.
    if (!hex.empty()) {
      std::fprintf(stderr, "mokta: decode takes bytes or --trace FILE, not both\n");
      return kExitUsage;
    }
    return DecodeTrace(traceFile, format);
  }
  if (hex.empty()) {
    std::fprintf(stderr,
                 "mokta: decode needs HEX..., - (hex bytes on standard input) or --trace FILE\n");
    return kExitUsage;
  }
  if (hex.size() == 1 && hex.front() == "-") {
    return DecodeInput(std::cin, format);
  }
  std::string joined;
  // The arguments are joined with spaces, so each argument may hold one byte or several. For
  // example, "02 30" and "31" become "02 30 31 ", and a parse that yields no bytes is refused.
  for (const std::string& part : hex) {
    joined += part + " ";
  }
  const auto bytes = wire::ParseHex(joined);
  if (!bytes || bytes->empty()) {
    std::fprintf(stderr, "mokta: '%s' is not a run of hexadecimal bytes\n", joined.c_str());
    return kExitUsage;
  }
  return DecodeBytes(*bytes, format);
}

}  // namespace mokta
