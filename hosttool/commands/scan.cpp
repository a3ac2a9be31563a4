// scan: which instrument ids answer on a line. The id range and the scan's
// own time-out, how an outcome reads as an answer, and the command itself:
// a single read of parameter 0 for each id, a row per id.
#include "commands/scan.h"
#include "commands/command.h"
#include "commands/line_options.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/wire_trace.h"

namespace mokta {
namespace {

// Stop-bit codes of LineSettings, as bits on the line.
constexpr std::array<double, 3> kStopBitsByCode{1.0, 1.5, 2.0};
// The characters whose time the scan's time-out covers at least.
constexpr double kCharactersPerTimeout = 3;
// The time-out is rounded up to a whole number of these units, 10 ms each.
constexpr int kTimeoutUnitMs = 10;

// One end of a range: one or two hexadecimal digits, 0x allowed.
std::optional<int> ParseId(std::string_view text) {
  // 0x is stripped only when at least one character follows it. "0x5" reads as 5, while "0x" alone
  // stays two characters and fails on 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // One or two digits are accepted: "100" is refused, and after stripping, "0x100" is too.
  if (text.empty() || text.size() > 2) {
    return std::nullopt;
  }
  int id = 0;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return std::nullopt;
    }
    // Both cases are taken. "8F" gives 8 × 16 + 15 = 143, and "8f" gives the same.
    const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    id = id * 16 + digit;
  }
  return id;
}

}  // namespace

// The time of one character is 1 start bit, the data bits, a parity bit if any, and the stop bits;
// three of those make the time-out. At 300 baud 8N1 that is 3 × 10 × 1000 / 300 = 100 ms, 10
// units, so 100. At 9600 baud 8N1 it is about 3.1 ms, 1 unit, so kScanTimeoutMs (30) is used.
int ScanTimeoutMs(const LineOptions& line) {
  // A stop-bit code past the table's end counts as the last entry, 2 bits.
  const double stopBits =
      kStopBitsByCode.at(std::min<std::size_t>(line.stopBits, kStopBitsByCode.size() - 1));
  const double bits = 1 + line.dataBits + (line.parity != kParityNone ? 1 : 0) + stopBits;
  // The baud rate is floored at 1, so a rate of 0 cannot divide by zero.
  const double characters = kCharactersPerTimeout * bits * 1000.0 / std::max<int>(1, line.baudRate);
  const int units = static_cast<int>((characters + kTimeoutUnitMs - 1) / kTimeoutUnitMs);
  return std::max(kScanTimeoutMs, units * kTimeoutUnitMs);
}

std::optional<IdRange> ParseIdRange(std::string_view text, std::string* problem) {
  const std::string shown = "--ids " + std::string(text) + ": ";
  // Without a dash both ends are the same text, so "0A" is the range 0A-0A. "01-" leaves the last
  // end empty and is refused.
  const auto dash = text.find('-');
  const std::string_view firstText = text.substr(0, dash);
  const std::string_view lastText =
      dash == std::string_view::npos ? firstText : text.substr(dash + 1);
  const auto first = ParseId(firstText);
  const auto last = ParseId(lastText);
  if (!first || !last) {
    *problem = shown + "give A-B or A, instrument ids in hexadecimal as an address writes them (" +
               InstrumentText(kLowestInstrumentId) + "-" + InstrumentText(kHighestInstrumentId) +
               ")";
    return std::nullopt;
  }
  // ParseId never returns a negative, so only the top needs a check. Two hex digits reach FF, and
  // 90 to FF are refused here.
  for (const int id : {*first, *last}) {
    if (id > kHighestInstrumentId) {
      *problem = shown + "id " + InstrumentText(id) + " is outside " +
                 InstrumentText(kLowestInstrumentId) + ".." + InstrumentText(kHighestInstrumentId) +
                 ", the ids the driver takes";
      return std::nullopt;
    }
  }
  // "20-10" is refused, and the message suggests "10-20".
  if (*first > *last) {
    *problem = shown + "the first id is above the last: give the lower one first (" +
               InstrumentText(*last) + "-" + InstrumentText(*first) + ")";
    return std::nullopt;
  }
  return IdRange{*first, *last};
}

// Success is checked first, then a missing parameter (eot), then no reply. Anything else counts as
// a fault.
Answer AnswerOf(const Outcome& outcome) {
  if (outcome.result == 0) {
    return Answer::kData;
  }
  if (outcome.noParameter) {
    return Answer::kEot;
  }
  return outcome.result == kResultNoReply ? Answer::kNone : Answer::kFault;
}

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kData:
      return "data";
    case Answer::kEot:
      return "eot";
    case Answer::kFault:
      return "fault";
    case Answer::kNone:
      return "none";
  }
  // This line is reached only for a value outside the four enumerators.
  return "none";
}

// Every id counts as probed, even a silent one. Answering ids are keyed by id | kAliasBit, so 01
// and 81 share key 81. If 01 answered first, 81 answering later is stored as the pair (81, 01),
// returns 01, and is not counted again. The lower id comes first only because ids arrive in
// increasing order.
std::optional<int> ScanTally::Add(int id, Answer answer) {
  ++probed_;
  if (answer == Answer::kNone) {
    return std::nullopt;
  }
  const auto [first, isNew] = answeredAt_.try_emplace(id | kAliasBit, id);
  if (!isNew) {
    aliases_.emplace_back(id, first->second);
    return first->second;
  }
  // counts_ is indexed by the enum's value. kNone has returned above, so its slot stays 0.
  ++counts_.at(static_cast<std::size_t>(answer));
  return std::nullopt;
}

int ScanTally::Instruments() const {
  // One map entry exists per address byte that answered, so aliases are not counted.
  return static_cast<int>(answeredAt_.size());
}

int ScanTally::Count(Answer answer) const {
  return counts_.at(static_cast<std::size_t>(answer));
}

std::string ScanTally::Summary(const IdRange& range, double seconds,
                               const std::string& stoppedHow) const {
  const int instruments = Instruments();
  std::string text = std::to_string(instruments) +
                     (instruments == 1 ? " instrument answers" : " instruments answer") +
                     " (data " + std::to_string(Count(Answer::kData)) + ", eot " +
                     std::to_string(Count(Answer::kEot)) + ", fault " +
                     std::to_string(Count(Answer::kFault)) + "); ";
  // An empty stoppedHow means the whole range was probed: "144 ids". Otherwise the reached count
  // is set against the range: "10 of 144 ids".
  if (stoppedHow.empty()) {
    text += std::to_string(probed_) + (probed_ == 1 ? " id" : " ids");
  } else {
    text += std::to_string(probed_) + " of " + std::to_string(range.Size()) + " ids";
  }
  std::array<char, 32> time{};
  std::snprintf(time.data(), time.size(), " probed in %.1f s", seconds);
  text += time.data();
  if (!stoppedHow.empty()) {
    text += ", stopped " + stoppedHow;
  }
  if (!aliases_.empty()) {
    text += "\naliases (ids 80 to 8F go out as the address byte of 00 to 0F):";
    for (const auto& [alias, instrument] : aliases_) {
      text += " " + InstrumentText(alias) + " is " + InstrumentText(instrument);
      // A comma goes between the pairs, and none after the one whose alias matches the last
      // pair's.
      text += alias == aliases_.back().first ? "" : ",";
    }
  }
  return text;
}

ScanRow ScanRowOf(int id, const std::string& gate, const Outcome& outcome, const WireFigures& wire,
                  std::optional<int> aliasOf) {
  const Answer answer = AnswerOf(outcome);
  std::string message = answer == Answer::kData ? "" : ShortMessage(outcome.message);
  // An id of 80 or above that answered gets a note on its address byte. With aliasOf set, for
  // example 81 after 01, the note reads "alias of id 01: the same address byte (81)". Without it,
  // the note says the byte is the same as id 01's.
  if (id >= kAliasBit && answer != Answer::kNone) {
    const std::string same = "the same address byte (" + InstrumentText(id) + ")";
    message += (message.empty() ? "" : "; ") +
               (aliasOf ? "alias of id " + InstrumentText(*aliasOf) + ": " + same
                        : same + " as id " + InstrumentText(id - kAliasBit));
  }
  // A negative turnaround means it was not measured, and the cell is left Null.
  const double turnaround = wire.TurnaroundMs();
  return {.time = Time(outcome.startedAt),
          .id = Text(InstrumentText(id)),
          .gate = Text(gate),
          .answer = Text(AnswerName(answer)),
          .value = answer == Answer::kData && !outcome.values.empty()
                       ? Number(static_cast<long long>(outcome.values[0]))
                       : Null(),
          .latencyMs = Number(outcome.latencyMs, 1),
          .turnaroundMs = turnaround >= 0 ? Number(turnaround, 1) : Null(),
          .message = Text(message)};
}

namespace {

// Where a scan stands: what it found, and why it stopped early if it did.
struct ScanProgress {
  ScanTally tally;
  // The table header is printed lazily, before the first row shown, so a scan where nothing
  // answers prints none.
  bool headerShown = false;
  // interrupted and lost are each set just before the loop breaks, so at most one of them is true.
  bool interrupted = false;
  bool lost = false;
};

// An id's row: into the report for programs; on the table as it comes,
// when it answered or --all asks for every id.
void ShowRow(ScanRow row, Answer answer, bool table, bool all, RowReport<ScanRow>& report,
             ScanProgress& progress) {
  // CSV and JSON keep every id, silent ones too, and print them all after the scan.
  if (!table) {
    report.Add(std::move(row));
    return;
  }
  if (answer == Answer::kNone && !all) {
    return;
  }
  if (!progress.headerShown) {
    report.PrintTableHeader(stdout);
    progress.headerShown = true;
  }
  report.PrintRow(OutputFormat::kTable, std::move(row), stdout);
  // Flushing after each row shows it while the scan goes on, even through a pipe.
  std::fflush(stdout);
}

// The table's last lines: how many instruments answered, and why the scan
// stopped early if it did.
void PrintTableEnd(const ScanProgress& progress, const IdRange& range, double seconds) {
  const std::string stopped = progress.interrupted ? "by Ctrl-C"
                              : progress.lost      ? "as the port was lost"
                                                   : "";
  // A blank line separates the summary from a printed table; with no rows shown, the summary
  // stands alone.
  std::printf("%s%s\n", progress.headerShown ? "\n" : "",
              progress.tally.Summary(range, seconds, stopped).c_str());
}

}  // namespace

int Scan(const DriverLibrary& driver, const ScanOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop) {
  std::string problem;
  // ParseIdRange runs only if TakesLine accepts the line. Otherwise problem stays empty, and
  // nothing more is printed here.
  const auto range = TakesLine(options.line) ? ParseIdRange(options.ids, &problem) : std::nullopt;
  if (!range) {
    if (!problem.empty()) {
      std::fprintf(stderr, "mokta: %s\n", problem.c_str());
    }
    return kExitUsage;
  }
  LineOptions line = options.line;
  // Without --timeout, the scan's own short time-out replaces the line's. An explicit --timeout is
  // kept as given, even if it equals the default.
  if (!options.timeoutGiven) {
    line.timeoutMs = ScanTimeoutMs(line);
  }
  HostChannel channel(driver, line, kFirstPortAlias);
  if (!channel.Start()) {
    std::fprintf(stderr, "mokta: %s\n", channel.Problem().c_str());
    return kExitPort;
  }
  const bool table = format == OutputFormat::kTable;
  if (table) {
    std::printf(
        "mokta scan: ids %s to %s on %s, parameter %d of each, reply time-out %d ms (Ctrl-C "
        "stops)\n\n",
        InstrumentText(range->first).c_str(), InstrumentText(range->last).c_str(),
        line.port.c_str(), kProbePno, line.timeoutMs);
    std::fflush(stdout);
  }
  RowReport<ScanRow> report(kScanColumns);
  ScanProgress progress;
  const auto started = std::chrono::steady_clock::now();
  // stop is tested before each id, so Ctrl-C ends the scan after the request in progress.
  for (int id = range->first; id <= range->last; ++id) {
    if (stop) {
      progress.interrupted = true;
      break;
    }
    Gate gate;
    gate.address = ValueAddress(id, kProbePno);
    // A refused probe address ends the scan at once with kExitRefused; no rows and no summary are
    // printed.
    if (!channel.Check(gate)) {
      std::fprintf(stderr, "mokta: the driver refused %s: %s\n", gate.address.c_str(),
                   channel.Problem().c_str());
      return kExitRefused;
    }
    // A single read of one word: only the first parameter is asked for.
    const Outcome outcome = channel.Read(gate, std::vector<uint16_t>{0});
    // Wire figures exist only when tracing; otherwise the default figures leave turnaround
    // unmeasured.
    const WireFigures wire =
        trace != nullptr ? trace->Collect(channel.PortHandle()) : WireFigures{};
    // The loop stops here before the id is tallied, so the lost id has no row.
    if (outcome.result == kResultPortLost) {
      // The device is gone: no id can answer on it any more.
      std::fprintf(stderr, "mokta: %s: %s\n", line.port.c_str(), outcome.message.c_str());
      progress.lost = true;
      break;
    }
    const Answer answer = AnswerOf(outcome);
    const std::optional<int> aliasOf = progress.tally.Add(id, answer);
    ShowRow(ScanRowOf(id, gate.address, outcome, wire, aliasOf), answer, table, options.all, report,
            progress);
  }
  // The channel is stopped before the results are printed.
  channel.Stop();
  if (table) {
    PrintTableEnd(
        progress, *range,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  } else {
    report.Print(format, stdout);
  }
  if (progress.interrupted) {
    std::fprintf(stderr, "mokta: interrupted\n");
    return kExitInterrupted;
  }
  if (progress.lost) {
    return kExitPort;
  }
  // A finished scan where no id answered, aliases aside, exits with kExitNoReply.
  return progress.tally.Instruments() > 0 ? kExitOk : kExitNoReply;
}

namespace {

class ScanCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    AddPortArgument(subcommand, options_.line);
    subcommand
        .add_option("--ids", options_.ids,
                    "instrument ids to probe, A-B or A in hexadecimal as an address writes them")
        ->option_text("A-B (00-8F)");
    subcommand.add_flag("--all", options_.all,
                        "the table shows every id probed, also those that did not answer (CSV "
                        "and JSON always do)");
    AddLineOptions(subcommand, options_.line);
    // This must follow AddLineOptions, which adds --timeout; CLI11's get_option throws for an
    // option not yet added.
    timeout_ = subcommand.get_option("--timeout");
    timeout_->option_text("MS (" + std::to_string(kScanTimeoutMs) +
                          ", or 3 characters' time at the baud rate when longer)");
  }
  void Parsed(const CLI::App& /*subcommand*/) override {
    // count() tells an explicit --timeout apart from the bound default, even when the value given
    // is the same.
    options_.timeoutGiven = timeout_->count() > 0;
  }
  int Run(const Invocation& invocation) override {
    return Scan(*invocation.driver, options_, invocation.format, invocation.trace,
                *invocation.stop);
  }

 private:
  ScanOptions options_;
  CLI::Option* timeout_ = nullptr;
};

}  // namespace

std::unique_ptr<Command> MakeScanCommand() {
  return std::make_unique<ScanCommand>();
}

}  // namespace mokta
