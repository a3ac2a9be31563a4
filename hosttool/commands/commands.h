// The host tool's commands. Each returns the tool's exit code.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/driver_loader.h"
#include "core/output.h"

namespace mokta {

class WireTrace;

struct GlobalOptions {
  std::string driverPath;
  int shownLevels = 0;
  OutputFormat format = OutputFormat::kTable;
  std::string traceFile;
};

struct CheckOptions {
  std::vector<std::string> addresses;
  std::optional<int32_t> gateKind;
  int32_t blockSize = 0;
};

// read and write: the port and its settings, and the gates (read) or the
// ADDRESS=VALUE assignments (write).
struct TransferOptions {
  LineOptions line;
  std::vector<std::string> items;
  int count = 0;
  bool quiet = false;  // read: values alone, one gate a line
};

struct PollOptions {
  LineOptions line;
  std::vector<std::string> arguments;  // PORT ADDRESS...
  std::string configFile;
  std::optional<int> intervalMs;
  std::optional<long> rounds;
  std::optional<bool> live;
  bool quiet = false;  // values alone, one transaction a line, no statistics
  // The read plan (neighbouring gates read together): --plan or --no-plan;
  // unset, the configuration file's, or on.
  std::optional<bool> plan;
};

struct DemoOptions {
  int intervalMs = 500;
  long rounds = 0;
  std::optional<bool> live;
  std::string simTraceFile;
};

int Info(const DriverLibrary& driver, OutputFormat format);
int Check(const DriverLibrary& driver, const CheckOptions& options, OutputFormat format);
// read and write stop before their next gate when stop is set, and then
// exit with kExitInterrupted.
int Read(const DriverLibrary& driver, const TransferOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop);
int Write(const DriverLibrary& driver, const TransferOptions& options, OutputFormat format,
          WireTrace* trace, const std::atomic<bool>& stop);

// Whether value is one the gate can take: 0 or 1 for a bit, 0 to 4 for a
// format code, anything for a whole value. problem says why not.
bool ValueFitsGate(const Gate& gate, uint16_t value, std::string* problem);
int Poll(const DriverLibrary& driver, const PollOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop);
// -q beside --format csv or json, or beside --live: the two would contradict
// each other. False and a message on standard error.
bool QuietFits(OutputFormat format, bool live);
// Explains frames: of the hex bytes given, of hex bytes on standard input
// (hex is "-"), or of every frame of a wire trace, the driver's or the
// simulator's (traceFile), with its time, port and direction.
int Decode(const std::vector<std::string>& hex, const std::string& traceFile, OutputFormat format);
int Demo(const DriverLibrary& driver, const DemoOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop);

}  // namespace mokta
