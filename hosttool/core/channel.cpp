// A channel of the host: the records it hands the driver, and each request
// made as one VpiMain call, with its time, result and the driver's last line.
#include "core/channel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/exit_codes.h"
#include "core/messages.h"
#include "lorvant/messages.h"
#include "platform/platform.h"

namespace mokta {
namespace {

constexpr std::size_t kDriverPortNameMax = LORVANT_PORT_NAME_MAX;
// The fixed head of one of the driver's log formats: the text up to its
// first conversion, which every line of that format contains.
constexpr std::string_view Head(std::string_view format) {
  return format.substr(0, format.find('%'));
}

constexpr std::string_view kNoParameterLine = LORVANT_LOG_NO_PARAMETER;
// The lines of a write: its read failed (nothing was sent after it), that
// read got no answer, the write frame went out (the lines that count its
// attempts), the write frame was answered with NAK.
constexpr std::string_view kWriteReadFailedLine = LORVANT_LOG_WRITE_READ_FAILED;
std::string WriteReadNoReplyLine() {
  return std::string(Head(LORVANT_LOG_READ_RESULT)) + "2 ";
}
constexpr std::array<std::string_view, 4> kWriteFrameLines{
    Head(LORVANT_LOG_WRITE_SEND_FAILED), Head(LORVANT_LOG_WRITE_REPLY_FAILED),
    Head(LORVANT_LOG_WRITE_WRONG_LENGTH), Head(LORVANT_LOG_WRITE_WRONG_COMMAND)};
constexpr std::string_view kNakLine = LORVANT_LOG_REPLY_NAK;
// The lines of a frame the driver could not write, on a port whose state it
// could not read either: both together are a device that went away (a hung-up
// terminal, an unplugged adapter); a port that only stalls a write still
// answers for its state, and the null device takes every write.
constexpr std::string_view kSendFailedLine = LORVANT_LOG_SEND_FAILED;
constexpr std::string_view kPortStateFailedLine = LORVANT_LOG_PORT_STATE_FAILED;

// What went wrong in the request just made: the driver's last line that
// names a cause. Passed over are the lines that only count attempts or repeat
// the result, and the RTS failures of a port without modem lines (a
// pseudo-terminal), which do not stop a transaction.
std::string Cause() {
  constexpr std::array<std::string_view, 6> kNotCauses{
      Head(LORVANT_LOG_READ_RESULT),         Head(LORVANT_LOG_WRITE_RESULT),
      Head(LORVANT_LOG_READ_ATTEMPT_FAILED), LORVANT_LOG_RTS_FAILED,
      Head(LORVANT_LOG_WRITE_REPLY_FAILED),  kWriteReadFailedLine};
  const std::vector<std::string>& lines = MessageLog::Lines();
  const auto cause = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& line) {
    return std::none_of(kNotCauses.begin(), kNotCauses.end(), [&](std::string_view text) {
      return line.find(text) != std::string::npos;
    });
  });
  if (cause != lines.rend()) {
    return *cause;
  }
  return MessageLog::Last();
}

}  // namespace

const std::map<std::string, uint16_t, std::less<>>& ParityNames() {
  static const std::map<std::string, uint16_t, std::less<>> kNames{{"none", kParityNone},
                                                                   {"odd", kParityOdd},
                                                                   {"even", kParityEven},
                                                                   {"mark", kParityMark},
                                                                   {"space", kParitySpace}};
  return kNames;
}

int32_t GateKindFor(const std::string& address) {
  const bool bitForm =
      address.size() >= 6 && std::isxdigit(static_cast<unsigned char>(address[5])) != 0;
  return bitForm ? kDigitalKind : kAnalogKind;
}

std::string RefusedPort(const std::string& port) {
  if (port.empty()) {
    return "empty port name";
  }
  const bool nul =
      port.size() == 3 && std::equal(port.begin(), port.end(), "NUL", [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == b;
      });
  if (nul) {
    return "port " + port +
           " is the null device: the driver opens it without a line, and no request goes "
           "through it; name a serial port (a path or COMn)";
  }
  return OverlongPortName(port);
}

std::string RefusedFraming(const LineOptions& line) {
  if (line.stopBits == LORVANT_STOP_BITS_ONE_AND_HALF && line.dataBits != 5) {
    return "1.5 stop bits need 5 data bits: a serial port sends one and a half stop bits with 5 "
           "data bits only";
  }
  if (line.stopBits == LORVANT_STOP_BITS_TWO && line.dataBits == 5) {
    return "2 stop bits need 6 to 8 data bits: with 5 data bits a serial port sends one and a "
           "half";
  }
  return "";
}

bool TakesLine(const LineOptions& line) {
  std::string refusal = RefusedPort(line.port);
  if (refusal.empty()) {
    refusal = ForeignPortName(line.port);
  }
  if (refusal.empty()) {
    refusal = RefusedFraming(line);
  }
  if (!refusal.empty()) {
    std::fprintf(stderr, "mokta: %s\n", refusal.c_str());
  }
  return refusal.empty();
}

std::string InstrumentText(int32_t instrumentId) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%02X", static_cast<unsigned>(instrumentId) & 0xFFU);
  return text.data();
}

std::string ValueAddress(int32_t instrumentId, int32_t pno) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%s%03d", InstrumentText(instrumentId).c_str(), pno);
  return text.data();
}

bool LooksLikePort(const std::string& text) {
  const auto upper = [](unsigned char c) { return static_cast<char>(std::toupper(c)); };
  std::string name;
  std::transform(text.begin(), text.end(), std::back_inserter(name), upper);
  // No address has a slash or a backslash, nor the letters of COM or NUL.
  return name.find_first_of("/\\") != std::string::npos || name == "NUL" ||
         (name.size() > 3 && name.starts_with("COM") &&
          name.find_first_not_of("0123456789", 3) == std::string::npos);
}

std::optional<Gate> GateFromText(const std::string& text, std::string* problem) {
  if (LooksLikePort(text)) {
    *problem = text +
               " is a port, not a gate address: one port per command line (poll --config "
               "takes several)";
    return std::nullopt;
  }
  Gate gate;
  const auto colon = text.rfind(':');
  gate.address = text.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string count = text.substr(colon + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (error != std::errc() || end != count.data() + count.size() || value < 1 ||
        value > kMaxBlockSize) {
      *problem =
          "bad block size in '" + text + "': give ADDRESS:N with N from 1 (a single read) to 127";
      return std::nullopt;
    }
    gate.count = value == 1 ? 0 : value;
  }
  if (gate.address.empty()) {
    *problem = "empty gate address in '" + text + "'";
    return std::nullopt;
  }
  return gate;
}

int ExitCodeOf(const Outcome& outcome) {
  if (outcome.result == 0) {
    return kExitOk;
  }
  if (outcome.result == kResultPortLost) {
    return kExitPort;
  }
  if (outcome.noParameter) {
    return kExitNoParameter;
  }
  return outcome.result == kResultNoReply ? kExitNoReply : kExitProtocol;
}

HostChannel::HostChannel(const DriverLibrary& driver, LineOptions options, int aliasNumber)
    : driver_(driver),
      options_(std::move(options)),
      driverPortName_(DriverPortName(options_.port, aliasNumber)),
      context_(std::make_unique<ChannelContext>()) {}

HostChannel::~HostChannel() {
  Stop();
}

int32_t HostChannel::Call(uint32_t functionCode, void* params) {
  VpiRequest request{context_.get(), functionCode, options_.channelNumber, 0, params};
  return driver_.Call(request);
}

bool HostChannel::Start() {
  if (driverPortName_.size() > kDriverPortNameMax) {
    problem_ = "port name " + driverPortName_ + " is longer than the driver's " +
               std::to_string(kDriverPortNameMax) + " characters";
    return false;
  }
  ColdStartRecord record{};
  std::strncpy(record.portName, driverPortName_.c_str(), sizeof(record.portName) - 1);
  record.portInUse = 1;
  record.replyTimeout = std::max(1, (options_.timeoutMs + 9) / 10);
  record.lineSettings = {options_.baudRate, options_.dataBits, options_.stopBits, options_.parity};
  MessageLog::Clear();
  Call(kColdStart, &record);
  started_ = true;
  if (context_->portHandle == nullptr) {
    problem_ = DescribePortProblem(driverPortName_);
    return false;
  }
  opened_ = true;
  lost_ = false;
  return true;
}

bool HostChannel::Reopen() {
  if (!opened_) {
    return Start();
  }
  MessageLog::Clear();
  Call(kCloseCom, nullptr);
  const int32_t result = Call(kReOpenCom, nullptr);
  if (result != 0 || context_->portHandle == nullptr) {
    problem_ = DescribePortProblem(driverPortName_);
    return false;
  }
  lost_ = false;
  return true;
}

bool HostChannel::PortGone() {
  if (!PortExists(driverPortName_)) {
    problem_ = DescribePortProblem(driverPortName_);
    return true;
  }
  if (MessageLog::Saw(kSendFailedLine) && MessageLog::Saw(kPortStateFailedLine)) {
    problem_ = "the driver can neither write to port " + options_.port + " nor read its state";
    return true;
  }
  return false;
}

bool HostChannel::Check(Gate& gate) {
  GateParseRecord record{gate.address.c_str(), 0, 0, gate.count, {}};
  record.gateKind = gate.count == 0 ? GateKindFor(gate.address) : kAnalogKind;
  MessageLog::Clear();
  const int32_t result = Call(gate.count > 0 ? kBlockAddressParser : kSingleAddressParser, &record);
  if (result != 0) {
    problem_ = MessageLog::Last();
    return false;
  }
  gate.parsed = record.address;
  return true;
}

Outcome HostChannel::Transact(uint32_t functionCode, const Gate& gate,
                              std::vector<uint16_t> buffer) {
  Outcome outcome;
  if (lost_) {
    // Nothing to send on: the gate keeps its words, and no call is made.
    outcome.startedAt = std::chrono::system_clock::now();
    outcome.result = kResultPortLost;
    outcome.latencyMs = -1;
    outcome.message = "port lost: " + problem_;
    outcome.values = gate.count == 0 ? std::vector<uint16_t>(1, buffer[1]) : std::move(buffer);
    return outcome;
  }
  GateRecord record{gate.address.c_str(), 0, gate.parsed, 0, gate.Words(), 0, buffer.data()};
  MessageLog::Clear();
  const auto start = std::chrono::steady_clock::now();
  outcome.startedAt = std::chrono::system_clock::now();
  outcome.result = Call(functionCode, &record);
  outcome.latencyMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (outcome.result != 0) {
    outcome.noParameter = MessageLog::Saw(kNoParameterLine);
    outcome.message =
        outcome.noParameter ? "no such parameter: the instrument answered EOT" : Cause();
    if (!outcome.noParameter && PortGone()) {
      lost_ = true;
      outcome.result = kResultPortLost;
      outcome.message = "port lost: " + problem_;
    }
  }
  if (gate.count == 0) {
    outcome.values.assign(1, buffer[1]);  // a single gate's value is the second word
  } else {
    outcome.values = std::move(buffer);
  }
  return outcome;
}

Outcome HostChannel::Read(const Gate& gate, std::span<const uint16_t> words) {
  std::vector<uint16_t> buffer(gate.count == 0 ? 2 : static_cast<std::size_t>(gate.count), 0);
  if (gate.count == 0) {
    buffer[1] = words.empty() ? 0 : words[0];
  } else {
    std::copy_n(words.begin(), std::min(words.size(), buffer.size()), buffer.begin());
  }
  return Transact(gate.count > 0 ? kBlockRead : kSingleRead, gate, std::move(buffer));
}

Outcome HostChannel::Write(const Gate& gate, uint16_t value) {
  Outcome outcome = Transact(kSingleWrite, gate, std::vector<uint16_t>{0, value});
  if (gate.IsIfg() || outcome.result == kResultPortLost) {
    return outcome;  // no traffic, nothing read; or no port to read on
  }
  const bool readFailed = MessageLog::Saw(kWriteReadFailedLine);
  // The driver's read stores the parameter's value in the gate's word
  // before the write frame goes out.
  const bool frameSent = std::any_of(kWriteFrameLines.begin(), kWriteFrameLines.end(),
                                     [](std::string_view line) { return MessageLog::Saw(line); });
  outcome.beforeKnown = outcome.result == 0 || (!readFailed && frameSent);
  if (outcome.result == 0 || outcome.noParameter) {
    return outcome;
  }
  if (readFailed && MessageLog::Saw(WriteReadNoReplyLine())) {
    outcome.result = kResultNoReply;
    outcome.message = "Receive() No reply (to the read before the write)";
  } else if (!readFailed && MessageLog::Saw(kNakLine)) {
    outcome.message =
        "the instrument refused the write (NAK): a read-only parameter, or a value it does not "
        "take";
  }
  return outcome;
}

void HostChannel::Stop() {
  if (started_) {
    Call(kCloseCom, nullptr);
    started_ = false;
  }
}

}  // namespace mokta
