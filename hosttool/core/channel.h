// One channel of the host: its ChannelContext, started on a port, and the
// requests the host makes on it, each one VpiMain call as the real host
// makes it. A channel is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/driver_loader.h"
#include "lorvant/records.h"

namespace mokta {

// Function codes of the requests the tool makes.
enum FunctionCode : uint32_t {
  kColdStart = LORVANT_FC_COLD_START,
  kSingleAddressParser = LORVANT_FC_SINGLE_ADDRESS_PARSER,
  kBlockAddressParser = LORVANT_FC_BLOCK_ADDRESS_PARSER,
  kSingleRead = LORVANT_FC_SINGLE_READ,
  kBlockRead = LORVANT_FC_BLOCK_READ,
  kSingleWrite = LORVANT_FC_SINGLE_WRITE,
  kCloseCom = LORVANT_FC_CLOSE_COM,
  kReOpenCom = LORVANT_FC_REOPEN_COM,
  kGetVpiInfo = LORVANT_FC_GET_VPI_INFO,
};

// Parity codes of LineSettings.
enum Parity : uint16_t {
  kParityNone = LORVANT_PARITY_NONE,
  kParityOdd = LORVANT_PARITY_ODD,
  kParityEven = LORVANT_PARITY_EVEN,
  kParityMark = LORVANT_PARITY_MARK,
  kParitySpace = LORVANT_PARITY_SPACE
};

// The parity names of the command line and the poll file, by their codes.
const std::map<std::string, uint16_t, std::less<>>& ParityNames();

// The host's gate kinds, as GateParseRecord's gateKind carries them.
constexpr int32_t kAnalogKind = LORVANT_GATE_ANALOG;
constexpr int32_t kDigitalKind = LORVANT_GATE_DIGITAL;
constexpr int32_t kStringKind = LORVANT_GATE_STRING;

// The host's kind code for a gate, by the form of its address: digital for
// a bit address, analog for any other.
int32_t GateKindFor(const std::string& address);

struct LineOptions {
  std::string port;
  uint16_t baudRate = 9600;
  uint16_t dataBits = 8;
  uint16_t stopBits = LORVANT_STOP_BITS_ONE;
  uint16_t parity = kParityEven;
  int timeoutMs = 500;  // reply time-out per byte, sent in units of 10 ms
  uint32_t channelNumber = 0;
};

// A gate as the host keeps it: its address string, its block size (0 for a
// single gate) and what the driver made of the address.
struct Gate {
  std::string address;
  int count = 0;
  GateAddress parsed{};

  [[nodiscard]] int Words() const { return count > 0 ? count : 1; }
  [[nodiscard]] bool IsBit() const { return count == 0 && parsed.bitNumber >= 0; }
  [[nodiscard]] bool IsFormatCode() const {
    return !IsIfg() && (parsed.format & LORVANT_FORMAT_CODE) != 0;
  }
  [[nodiscard]] bool IsIfg() const { return parsed.format == LORVANT_FORMAT_IFG; }
  // The gate as the user gave it: "ADDRESS", or "ADDRESS:N" for a block.
  [[nodiscard]] std::string Label() const {
    return count > 0 ? address + ":" + std::to_string(count) : address;
  }
};

// The largest block; the driver also wants the first parameter plus N to be
// 127 at most.
constexpr int kMaxBlockSize = 127;

// Why the tool refuses a port name before it loads a channel on it, or ""
// when it takes it. NUL (any letter case) is the null device: the driver
// opens it as a port without a line, on which every request fails. On
// Windows a name longer than the driver's 11 characters never opens.
std::string RefusedPort(const std::string& port);
// Why the tool refuses a pairing of data and stop bits that no serial port
// takes (1.5 stop bits go with 5 data bits only, 2 with 6 to 8, on Linux as
// on Windows), or "" when it takes it.
std::string RefusedFraming(const LineOptions& line);
// Whether the tool takes the line: its port (neither refused nor, on
// Windows, a name that is no port) and its framing; when not, says why on
// standard error.
bool TakesLine(const LineOptions& line);

// An instrument id as an address writes it: two hexadecimal digits ("0A").
std::string InstrumentText(int32_t instrumentId);
// The address of a parameter's whole value: the instrument's two
// hexadecimal digits and the parameter's three decimal ones ("0A005").
std::string ValueAddress(int32_t instrumentId, int32_t pno);

// Whether a command-line word names a port (a path, COMn, \\.\NAME, NUL)
// rather than a gate address, none of which has those characters.
bool LooksLikePort(const std::string& text);

// Splits "ADDR" or "ADDR:N" (a block of N parameters; N = 1 is a single
// gate, as is "ADDR"); refuses a port given where an address belongs.
std::optional<Gate> GateFromText(const std::string& text, std::string* problem);

// The result column of a gate the driver's address parser refused: no
// request was made. The others are the driver's: 0 done, 1 an answer came but
// the transaction failed, 2 no answer.
constexpr int32_t kResultAddressRefused = -1;
// The result of a gate whose channel lost its port: the port went away (a
// request found it gone) and is not open again yet.
constexpr int32_t kResultPortLost = -2;
constexpr int32_t kResultNoReply = 2;

struct Outcome {
  int32_t result = 0;            // the driver's result (for a write, see Write)
  std::vector<uint16_t> values;  // the gate's words after the request
  double latencyMs = 0;          // the VpiMain call, start to end; negative: no call made
  // When the VpiMain call started, by the wall clock: the transaction's time.
  std::chrono::system_clock::time_point startedAt;
  std::string message;       // the driver's last line, when result is not 0
  bool noParameter = false;  // the instrument answered that it has no such parameter
  bool beforeKnown = false;  // a write read the parameter: values[0] is what it held
};

// The exit code that an outcome stands for.
int ExitCodeOf(const Outcome& outcome);

// The first COMn alias a process gives to ports whose path does not fit the
// driver's port name; each further channel takes the next number.
constexpr int kFirstPortAlias = 200;

class HostChannel {
 public:
  // aliasNumber picks the COMn alias used when the port's path does not fit
  // the driver's 11 characters; each channel of a process needs its own.
  HostChannel(const DriverLibrary& driver, LineOptions options, int aliasNumber);
  ~HostChannel();
  HostChannel(const HostChannel&) = delete;
  HostChannel& operator=(const HostChannel&) = delete;
  HostChannel(HostChannel&&) = delete;
  HostChannel& operator=(HostChannel&&) = delete;

  // Cold-starts the channel on its port. False when the port did not open;
  // Problem() then says why.
  bool Start();
  [[nodiscard]] const std::string& Problem() const { return problem_; }

  // Checks a gate's address as the host does; on refusal, false and the
  // driver's message in Problem().
  bool Check(Gate& gate);

  // Reads a gate. words holds the gate's previous values (Words() of them):
  // a word the instrument does not deliver keeps its value, as in the host.
  Outcome Read(const Gate& gate, std::span<const uint16_t> words);
  // Writes a value by the driver's read-modify-write. The outcome's value is
  // what the parameter held before, when beforeKnown. A write whose read
  // got no answer has the result 2, as a read would; a write frame the
  // instrument refused (NAK) says so in the message.
  Outcome Write(const Gate& gate, uint16_t value);

  // Closes the port (CloseCom); also done on destruction.
  void Stop();

  // Whether a request found the port gone since it last opened: the
  // device is no longer there, or the driver could neither write to it nor
  // ask for its state. Until the port opens again, every request is
  // answered kResultPortLost at once, without a call.
  [[nodiscard]] bool Lost() const { return lost_; }
  // Opens the port again: a ColdStart while the port has never opened,
  // else CloseCom then ReOpenCom, one VpiMain call each. False when the
  // port did not open; Problem() then says why.
  bool Reopen();
  // Whether the port has opened at least once.
  [[nodiscard]] bool EverOpened() const { return opened_; }

  [[nodiscard]] void* PortHandle() const { return context_->portHandle; }
  // The channel's inter-frame gap in ms, as the cold start left it.
  [[nodiscard]] uint16_t GapMs() const { return context_->ifg; }
  [[nodiscard]] const LineOptions& Options() const { return options_; }

 private:
  int32_t Call(uint32_t functionCode, void* params);
  Outcome Transact(uint32_t functionCode, const Gate& gate, std::vector<uint16_t> buffer);
  // After a failed request: whether it failed because the port is gone.
  bool PortGone();

  const DriverLibrary& driver_;
  LineOptions options_;
  std::string driverPortName_;
  std::unique_ptr<ChannelContext> context_;
  std::string problem_;
  bool started_ = false;
  bool opened_ = false;  // the port has opened at least once
  bool lost_ = false;
};

}  // namespace mokta
