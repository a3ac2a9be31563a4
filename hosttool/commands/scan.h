// scan: which instrument ids answer on a line, and how. Each id of a range
// is asked once for one parameter, by a single read through the driver, with
// a short reply time-out, so that a whole line is searched in seconds.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/driver_loader.h"
#include "core/output.h"
#include "core/wire_trace.h"

namespace mokta {

// The instrument ids the driver's address parser takes: two hexadecimal
// digits, the first 0 to 8.
constexpr int kLowestInstrumentId = 0x00;
constexpr int kHighestInstrumentId = 0x8F;

// The parameter each id is asked for: the first of every instrument.
constexpr int kProbePno = 0;

// The reply time-out of a scan without --timeout: 30 ms, or the time of
// three characters at the line's settings where that is longer, in whole
// units of 10 ms as the driver takes it.
constexpr int kScanTimeoutMs = 30;
int ScanTimeoutMs(const LineOptions& line);

// A range of instrument ids, both ends included.
struct IdRange {
  int first = kLowestInstrumentId;
  int last = kHighestInstrumentId;

  [[nodiscard]] int Size() const { return last - first + 1; }
};

// Reads "A-B" or "A": ids in hexadecimal as an address writes them (one or
// two digits, any case, 0x allowed), from 00 to 8F, the lower first. On
// refusal, nullopt and what is wrong.
std::optional<IdRange> ParseIdRange(std::string_view text, std::string* problem);

// How an id answered the probe.
enum class Answer {
  kData,   // a reply with the parameter's value
  kEot,    // the instrument is there but has no such parameter
  kFault,  // something answered, but the transaction failed (a bad block, NAK)
  kNone,   // nothing came
};

Answer AnswerOf(const Outcome& outcome);
// "data", "eot", "fault", "none": the answer column.
const char* AnswerName(Answer answer);

// Ids 80 to 8F go out on the line as the same address byte as 00 to 0F: an
// instrument at 01 answers as 81 too.
constexpr int kAliasBit = 0x80;

// What a scan found, counted by instrument: an id that answers at an address
// byte an id probed before it already answered at (81 after 01) is that
// instrument again, an alias, and is not counted twice.
class ScanTally {
 public:
  // Counts the id's answer. Ids come in increasing order. Returns the id it
  // is an alias of, if it is one.
  std::optional<int> Add(int id, Answer answer);

  [[nodiscard]] int Probed() const { return probed_; }
  // Instruments that answered, aliases left out; and those of one answer.
  [[nodiscard]] int Instruments() const;
  [[nodiscard]] int Count(Answer answer) const;
  // (alias, instrument) pairs, in the order they were found.
  [[nodiscard]] const std::vector<std::pair<int, int>>& Aliases() const { return aliases_; }

  // The table's last lines: "2 instruments answer (data 2, eot 0, fault 0);
  // 144 ids probed in 30.1 s", with "10 of 144 ids probed ..., stopped HOW"
  // when the scan stopped early, and a line naming the aliases when there
  // are any.
  [[nodiscard]] std::string Summary(const IdRange& range, double seconds,
                                    const std::string& stoppedHow) const;

 private:
  std::array<int, 4> counts_{};  // by Answer, instruments only
  int probed_ = 0;
  std::map<int, int> answeredAt_;  // address byte -> the first id that answered there
  std::vector<std::pair<int, int>> aliases_;
};

// A row of a scan: an id probed.
struct ScanRow {
  Cell time = Null();
  Cell id = Null();
  Cell gate = Null();
  Cell answer = Null();
  Cell value = Null();
  Cell latencyMs = Null();
  Cell turnaroundMs = Null();
  Cell message = Null();
};

// The table for people is printed a row at a time as ids answer: each
// column as wide as the widest cell it can hold, the message last.
inline constexpr Columns<ScanRow> kScanColumns{
    {"time", &ScanRow::time, 24},
    {"id", &ScanRow::id, 2},
    {"gate", &ScanRow::gate, 5},
    {"answer", &ScanRow::answer, 5},
    {"value", &ScanRow::value, 5},
    {"latency_ms", &ScanRow::latencyMs},
    {"turnaround_ms", &ScanRow::turnaroundMs},
    {"message", &ScanRow::message},
};

// One id's row: its time, the id as an address writes it ("0A"), the gate
// probed, the answer, the value (data only), latency, turnaround (when
// measured) and what happened; aliasOf is the id it is an alias of, when it
// is one (ScanTally::Add).
ScanRow ScanRowOf(int id, const std::string& gate, const Outcome& outcome, const WireFigures& wire,
                  std::optional<int> aliasOf);

struct ScanOptions {
  LineOptions line;
  std::string ids = "00-8F";
  bool all = false;           // the table shows every id probed, not only those that answer
  bool timeoutGiven = false;  // --timeout was given: it replaces the scan's own
};

// Probes every id of the range, in order, until done or stop is set; then
// exits with kExitOk when an id answered, kExitNoReply when none did,
// kExitInterrupted, or kExitPort when the port was lost on the way.
int Scan(const DriverLibrary& driver, const ScanOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop);

}  // namespace mokta
