// Driver information and channel lifecycle.
//
// All state lives in the channel's context; the port is reached only through
// the serial functions, and only their success or failure counts here.

#include "host/lifecycle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "common/host_values.h"
#include "common/log.h"
#include "common/results.h"
#include "host/dispatch.h"
#include "host/initfile.h"
#include "lorvant/messages.h"
#include "open_ports.h"
#include "serial/serial.h"

namespace lorvant {
namespace {

constexpr uint16_t kDefaultIfg = 12;

// The banner, in code page 437: a frame of double lines around one line of
// text, 65 characters wide inside.
constexpr std::size_t kBannerWidth = 65;
constexpr std::array<char, kBannerLength + 1> MakeBanner() {
  constexpr std::string_view kText = "  MOKTA :  Eurotherme BYSINC (32 bit)";
  constexpr auto kDoubleHorizontal = static_cast<char>(0xCD);
  std::array<char, kBannerLength + 1> banner{};
  std::size_t n = 0;
  auto put = [&banner, &n](char c) { banner[n++] = c; };
  put('\b');
  put('\n');
  put(static_cast<char>(0xC9));
  for (std::size_t i = 0; i < kBannerWidth; ++i) {
    put(kDoubleHorizontal);
  }
  put(static_cast<char>(0xBB));
  put('\n');
  put(static_cast<char>(0xBA));
  for (std::size_t i = 0; i < kBannerWidth; ++i) {
    put(i < kText.size() ? kText[i] : ' ');
  }
  put(static_cast<char>(0xBA));
  put('\n');
  put(static_cast<char>(0xC8));
  for (std::size_t i = 0; i < kBannerWidth; ++i) {
    put(kDoubleHorizontal);
  }
  put(static_cast<char>(0xBC));
  put('\0');
  return banner;
}
constexpr std::array<char, kBannerLength + 1> kBanner = MakeBanner();
static_assert(kBanner[kBannerLength] == '\0' && kBanner[kBannerLength - 1] != '\0');

// A handle as the log shows it: its low 32 bits.
unsigned HandleValue(void* handle) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFu);
}

// The host's port name, at most 11 characters, always terminated, even when
// the host's 12 bytes hold no terminator.
constexpr std::size_t kPortNameSize = LORVANT_PORT_NAME_MAX + 1;
void CopyPortName(std::span<char, kPortNameSize> to, std::span<const char, kPortNameSize> from) {
  std::size_t n = 0;
  for (; n < LORVANT_PORT_NAME_MAX && from[n] != '\0'; ++n) {
    to[n] = from[n];
  }
  std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), '\0');
}

void ApplyReplyTimeout(void* handle, int32_t replyTimeout) {
  serial::ComSetReadTimeout(handle, replyTimeout > 0 ? replyTimeout : kFallbackReplyTimeout);
}

// Takes a newly opened port into the channel.
void HoldPort(ChannelContext* channel, void* handle) {
  channel->portHandle = handle;
  RememberPort(channel, handle);
  ApplyReplyTimeout(handle, channel->replyTimeout);
}

// CloseCom's steps, shared by EndVpi, ChangeVpiParams and a repeated ColdStart.
int32_t ClosePort(ChannelContext* channel) {
  if (channel == nullptr || channel->portHandle == nullptr) {
    return kResultOk;
  }
  if (serial::ComClose(channel->portHandle) != serial::ComResult::kOk) {
    err(kLogDetail, "MOKTA> CloseCom() exited 2");
    return kResultNoOperation;
  }
  channel->portHandle = nullptr;
  ForgetPort(channel);
  return kResultOk;
}

// Names, in one line, the device's own handshake and error settings that the
// port keeps although the line-control flags did not ask for them: a write
// or read that stalls or fails on such a port is explained by this line.
void LogKeptSettings(const char* portName, uint32_t kept) {
  if (kept == 0) {
    return;
  }
  constexpr std::array<std::pair<uint32_t, std::string_view>, 8> kNames{{
      {serial::kKeptCtsFlow, "CTS output flow control"},
      {serial::kKeptDsrFlow, "DSR output flow control"},
      {serial::kKeptDsrSensitivity, "DSR sensitivity"},
      {serial::kKeptXonXoffOutput, "XON/XOFF output flow control"},
      {serial::kKeptXonXoffInput, "XON/XOFF input flow control"},
      {serial::kKeptDtrHandshake, "DTR handshake"},
      {serial::kKeptRtsHandshake, "RTS handshake"},
      {serial::kKeptAbortOnError, "abort on error"},
  }};
  std::array<char, 256> list{};
  std::size_t used = 0;
  for (const auto& [bit, name] : kNames) {
    if ((kept & bit) == 0) {
      continue;
    }
    const std::string_view separator = used == 0 ? "" : ", ";
    if (used + separator.size() + name.size() >= list.size()) {
      break;
    }
    std::copy(separator.begin(), separator.end(), list.begin() + static_cast<std::ptrdiff_t>(used));
    used += separator.size();
    std::copy(name.begin(), name.end(), list.begin() + static_cast<std::ptrdiff_t>(used));
    used += name.size();
  }
  err(kLogDetail, "MOKTA> OpenChannelPort() %s keeps the device's %s", portName, list.data());
}

}  // namespace

const char* Banner() {
  return kBanner.data();
}

void* OpenChannelPort(const PortSettings& portSettings, PortFailure* failure) {
  PortFailure ignored;
  PortFailure& why = failure != nullptr ? *failure : ignored;
  why = PortFailure{};
  void* handle = nullptr;
  // A name without a terminator is no name: nothing is asked of the system.
  if (std::memchr(portSettings.portName, '\0', sizeof(portSettings.portName)) == nullptr) {
    why.result = serial::ComResult::kOpenFailed;
    why.error.code = ERROR_INVALID_NAME;
    constexpr std::string_view kUnterminated = "the name has no terminator";
    std::copy(kUnterminated.begin(), kUnterminated.end(), why.error.text.begin());
    return nullptr;
  }
  uint32_t kept = 0;
  why.result = serial::ComOpen(portSettings.portName, portSettings.lineSettings,
                               portSettings.lineControlFlags, &handle, &kept, &why.error);
  if (why.result != serial::ComResult::kOk) {
    return nullptr;
  }
  LogKeptSettings(portSettings.portName, kept);
  return handle;
}

void LogPortFailure(int level, const PortSettings& portSettings, const PortFailure& failure) {
  static_assert(LORVANT_PORT_NAME_MAX == 11, "LORVANT_LOG_PORT_FAILURE reads 11 characters");
  const char* step = "did not open";
  switch (failure.result) {
    case serial::ComResult::kNotSerial:
      step = "is not a serial port";
      break;
    case serial::ComResult::kSettingsRefused:
      step = "refused the line settings";
      break;
    default:
      break;
  }
  err(level, LORVANT_LOG_PORT_FAILURE, portSettings.portName, step, failure.error.text.data(),
      static_cast<unsigned long>(failure.error.code));
}

int32_t GetVpiInfo(VpiRequest* request) {
  auto* info = static_cast<VpiInfo*>(request->params);
  if (info == nullptr) {
    return kResultNoOperation;
  }
  info->leadingValue = 70;
  info->driverName = kDriverName;
  info->banner = Banner();
  info->contextSize = static_cast<int32_t>(sizeof(ChannelContext));
  info->valueAfterContextSize = 4;
  info->defaultLineSettings = kDefaultLineSettings;
  info->trailingValue = 1;
  err(kLogInfo, "MOKTA> GetVpiInfo() exited");
  return kResultOk;
}

int32_t ColdStart(VpiRequest* request) {
  ChannelContext* channel = request->context;
  const auto* record = static_cast<const ColdStartRecord*>(request->params);
  if (channel == nullptr || record == nullptr) {
    return kResultNoOperation;
  }
  SetShutdownFlag(0);
  err(kLogDetail, "MOKTA> release version compiled on %s at time %s", __DATE__, __TIME__);

  // A channel started again without its port closed closes that port first,
  // so that it is not held by a forgotten handle.
  if (HoldsPort(channel, channel->portHandle)) {
    ClosePort(channel);
    ForgetPort(channel);  // also when the close failed: the handle is dropped below
  }

  channel->replyTimeout = record->replyTimeout;
  channel->portHandle = nullptr;
  channel->ifg = kDefaultIfg;
  ReadInitFile(request);

  PortSettings& port = channel->portSettings;
  if (record->portInUse == 0) {
    // No port: no name, and the settings a later ChangeVpiParams builds on.
    port = PortSettings{};
    port.lineSettings = kDefaultLineSettings;
    port.lineControlFlags = kDefaultLineControlFlags;
  } else {
    CopyPortName(port.portName, record->portName);
    port.lineSettings = record->lineSettings;
    port.lineControlFlags = kDefaultLineControlFlags;
    PortFailure failure;
    if (void* handle = OpenChannelPort(port, &failure)) {
      err(kLogDetail, "MOKTA> ColdStart() File handle %u", HandleValue(handle));
      HoldPort(channel, handle);
    } else {
      err(kLogOperator, LORVANT_LOG_COLD_START_OPEN_FAILED);
      LogPortFailure(kLogOperator, port, failure);
    }
  }
  err(kLogDetail, "MOKTA> ColdStart() installation OK!");
  return kResultOk;
}

int32_t WarmStart(VpiRequest* request) {
  ChannelContext* channel = request->context;
  if (channel == nullptr) {
    return kResultNoOperation;
  }
  if (channel->portHandle != nullptr &&
      serial::ComPurgeInput(channel->portHandle) == serial::ComResult::kStillArriving) {
    err(kLogDetail, "MOKTA> WarmStart() ComPurgeInput() input still arriving after %u ms",
        static_cast<unsigned>(serial::kPurgeLimitMs));
  }
  err(kLogDetail, "MOKTA> WarmStart()");
  return kResultOk;
}

int32_t CloseCom(VpiRequest* request) {
  return ClosePort(request->context);
}

int32_t EndVpi(VpiRequest* request) {
  SetShutdownFlag(1);
  const int32_t result = ClosePort(request->context);
  err(kLogDetail, "MOKTA> EndVpi() exited, %d", static_cast<int>(result));
  return result;
}

int32_t ReOpenCom(VpiRequest* request) {
  ChannelContext* channel = request->context;
  if (channel == nullptr) {
    return kResultNoOperation;
  }
  PortFailure failure;
  void* handle = OpenChannelPort(channel->portSettings, &failure);
  if (handle == nullptr) {
    err(kLogOperator, LORVANT_LOG_REOPEN_FAILED);
    LogPortFailure(kLogOperator, channel->portSettings, failure);
    return kResultNoOperation;
  }
  err(kLogDetail, "MOKTA> ReOpenCom() File handle %u", HandleValue(handle));
  HoldPort(channel, handle);
  err(kLogDetail, "MOKTA> ReOpenCom() exited 0");
  return kResultOk;
}

int32_t ChangeVpiParams(VpiRequest* request) {
  ChannelContext* channel = request->context;
  const auto* record = static_cast<const VpiParamsRecord*>(request->params);
  if (channel == nullptr || record == nullptr) {
    return kResultNoOperation;
  }
  if (record->replyTimeout != 0 && record->replyTimeout != -1) {
    channel->replyTimeout = record->replyTimeout;
  }

  PortSettings& port = channel->portSettings;
  std::array<char, kPortNameSize> name{};
  CopyPortName(name, record->portName);
  if (std::strncmp(name.data(), port.portName, sizeof(port.portName)) != 0 &&
      channel->portHandle != nullptr) {
    ClosePort(channel);  // a failed close is logged and leaves the old handle
  }
  std::memcpy(port.portName, name.data(), sizeof(port.portName));
  if (record->lineSettings.baudRate != 0) {
    port.lineSettings = record->lineSettings;
  }

  PortFailure failure;
  void* handle = OpenChannelPort(port, &failure);
  if (handle == nullptr) {
    err(kLogDetail, LORVANT_LOG_CHANGE_OPEN_FAILED);
    LogPortFailure(kLogDetail, port, failure);
    return kResultNoOperation;
  }
  err(kLogDetail, "MOKTA> ChangeVpiParams() File handle %u", HandleValue(handle));
  HoldPort(channel, handle);
  return kResultOk;
}

}  // namespace lorvant
