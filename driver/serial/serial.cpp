// Serial port access over the Win32 communications calls.
//
// Each function performs its calls in a fixed order with fixed arguments, the
// same on every platform; the seam (syscalls.h) decides what answers them.

#include "serial/serial.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "syscalls.h"

namespace lorvant::serial {
namespace {

// A Win32 call succeeded: its BOOL is anything but zero (TRUE is only the
// usual one).
constexpr bool Succeeded(BOOL result) {
  return result != FALSE;
}

constexpr DWORD kMaxRead = 0xFFFF;
// The shortest read time-out: one unit of 10 ms. With every read time-out 0 a
// read would wait without end.
constexpr int64_t kMinReadTimeoutMs = 10;

// The low byte of a 16-bit line-settings slot.
constexpr BYTE LowByte(uint16_t value) {
  return static_cast<BYTE>(value & 0xFFu);
}

// The DTR, RTS and handshake groups of the line-control flags. Within a group
// the first matching test wins; a group that matches nothing leaves the
// device's own value. The handshake group only ever sets a field.
void ApplyLineControlFlags(uint16_t flags, DCB& dcb) {
  if ((flags & kFlagsDtrEnable) != 0) {
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
  } else if ((flags & kFlagDtrHandshake) != 0) {
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  }
  if ((flags & kFlagsRtsEnable) != 0) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  } else if ((flags & kFlagRtsHandshake) != 0) {
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  } else if ((flags & kFlagRtsToggle) != 0) {
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  }
  if ((flags & kFlagCtsFlow) != 0) {
    dcb.fOutxCtsFlow = 1;
  } else if ((flags & kFlagDsrFlow) != 0) {
    dcb.fOutxDsrFlow = 1;
  } else if ((flags & kFlagDsrSensitivity) != 0) {
    dcb.fDsrSensitivity = 1;
  }
}

// The device path of a port name: a bare COMn with n of 10 or more is found
// by Windows only as \\.\COMn; every other name goes through unchanged.
constexpr std::string_view kDevicePrefix = R"(\\.\)";
constexpr std::size_t kDeviceNameSize = 32;
const char* DevicePath(const char* portName, std::array<char, kDeviceNameSize>& path) {
  const std::string_view name(portName);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const bool comPort = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
                       (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
                       std::all_of(name.begin() + 3, name.end(), isDigit);
  if (!comPort || kDevicePrefix.size() + name.size() >= path.size()) {
    return portName;
  }
  unsigned number = 0;
  for (const char c : name.substr(3)) {
    number = std::min(number * 10 + static_cast<unsigned>(c - '0'), 1000u);
  }
  if (number < 10) {
    return portName;
  }
  path.fill('\0');
  std::copy(kDevicePrefix.begin(), kDevicePrefix.end(), path.begin());
  std::copy(name.begin(), name.end(),
            path.begin() + static_cast<std::ptrdiff_t>(kDevicePrefix.size()));
  return path.data();
}

// Milliseconds per character at the given rate, for the write bound: the
// longest character the line can have, rounded up.
DWORD WriteMsPerChar(DWORD baudRate) {
  if (baudRate == 0) {
    baudRate = 1;
  }
  return ((kWriteBitsPerChar * 1000) + baudRate - 1) / baudRate;
}

// The calling thread's last error and the system's words for it, read at
// once after the call that failed. The text loses its trailing line end,
// blanks and full stop, as Windows' messages end in ".\r\n"; a code the
// system has no words for is an unknown error.
void ReadLastError(const Syscalls& sys, SystemError* failure) {
  if (failure == nullptr) {
    return;
  }
  failure->code = sys.getLastError();
  failure->text.fill('\0');
  sys.describeLastError(failure->text.data(), static_cast<DWORD>(failure->text.size()));
  failure->text.back() = '\0';
  std::size_t length = std::strlen(failure->text.data());
  while (length > 0 && std::strchr("\r\n .", failure->text.at(length - 1)) != nullptr) {
    failure->text.at(--length) = '\0';
  }
  if (length == 0) {
    constexpr std::string_view kUnknown = "unknown error";
    std::copy(kUnknown.begin(), kUnknown.end(), failure->text.begin());
  }
}

}  // namespace

uint32_t KeptSettings(const DCB& dcb, uint16_t lineControlFlags) {
  uint32_t kept = 0;
  if (dcb.fOutxCtsFlow != 0 && (lineControlFlags & kFlagCtsFlow) == 0) {
    kept |= kKeptCtsFlow;
  }
  if (dcb.fOutxDsrFlow != 0 && (lineControlFlags & kFlagDsrFlow) == 0) {
    kept |= kKeptDsrFlow;
  }
  if (dcb.fDsrSensitivity != 0 && (lineControlFlags & kFlagDsrSensitivity) == 0) {
    kept |= kKeptDsrSensitivity;
  }
  if (dcb.fOutX != 0) {
    kept |= kKeptXonXoffOutput;
  }
  if (dcb.fInX != 0) {
    kept |= kKeptXonXoffInput;
  }
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && (lineControlFlags & kFlagDtrHandshake) == 0) {
    kept |= kKeptDtrHandshake;
  }
  if ((dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) &&
      (lineControlFlags & (kFlagRtsHandshake | kFlagRtsToggle)) == 0) {
    kept |= kKeptRtsHandshake;
  }
  if (dcb.fAbortOnError != 0) {
    kept |= kKeptAbortOnError;
  }
  return kept;
}

ComResult ComOpen(const char* portName, const LineSettings& lineSettings, uint16_t lineControlFlags,
                  HANDLE* handle, uint32_t* keptSettings, SystemError* failure) {
  const Syscalls& sys = Sys();
  if (keptSettings != nullptr) {
    *keptSettings = 0;
  }
  std::array<char, kDeviceNameSize> devicePath{};
  HANDLE port = sys.createFileA(DevicePath(portName, devicePath), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  *handle = port;
  if (port == INVALID_HANDLE_VALUE) {  // NOLINT(performance-no-int-to-ptr): Win32's own value
    ReadLastError(sys, failure);
    return ComResult::kOpenFailed;
  }
  // The null device is a port as it is: nothing to read or configure.
  if (std::strcmp(portName, "NUL") == 0) {
    return ComResult::kOk;
  }

  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (!Succeeded(sys.getCommState(port, &dcb))) {
    ReadLastError(sys, failure);
    sys.closeHandle(port);
    return ComResult::kNotSerial;
  }
  if (lineControlFlags == 0) {
    if (keptSettings != nullptr) {
      *keptSettings = KeptSettings(dcb, 0);
    }
    return ComResult::kOk;
  }

  dcb.BaudRate = lineSettings.baudRate;
  dcb.ByteSize = LowByte(lineSettings.dataBits);
  dcb.Parity = LowByte(lineSettings.parity);
  dcb.StopBits = LowByte(lineSettings.stopBits);
  if (dcb.Parity != NOPARITY) {
    dcb.fParity = 1;
  }

  // Reads wait one second at most; a write, however the device's handshake
  // stands, no longer than its bytes take on the line and a margin.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = kOpenReadTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = WriteMsPerChar(dcb.BaudRate);
  timeouts.WriteTotalTimeoutConstant = kWriteMarginMs;
  if (!Succeeded(sys.setCommTimeouts(port, &timeouts))) {
    ReadLastError(sys, failure);
    sys.closeHandle(port);
    return ComResult::kOpenFailed;
  }

  // Every received byte reaches the driver as it arrived.
  dcb.ErrorChar = kErrorChar;
  dcb.fErrorChar = 0;
  ApplyLineControlFlags(lineControlFlags, dcb);

  if (!Succeeded(sys.setCommState(port, &dcb))) {
    ReadLastError(sys, failure);
    sys.closeHandle(port);
    return ComResult::kSettingsRefused;
  }
  // The queue sizes are a recommendation the device may ignore: a port
  // that keeps its own still works, so a refusal is not a failure.
  static_cast<void>(sys.setupComm(port, kQueueSize, kQueueSize));
  if (keptSettings != nullptr) {
    *keptSettings = KeptSettings(dcb, lineControlFlags);
  }
  return ComResult::kOk;
}

ComResult ComClose(HANDLE handle) {
  return Succeeded(Sys().closeHandle(handle)) ? ComResult::kOk : ComResult::kIoFailed;
}

int32_t ComSetReadTimeout(HANDLE handle, int32_t timeout) {
  const Syscalls& sys = Sys();
  COMMTIMEOUTS timeouts{};
  if (!Succeeded(sys.getCommTimeouts(handle, &timeouts))) {
    return 0;
  }
  const DWORD previous = timeouts.ReadTotalTimeoutConstant;
  // Units of 10 ms; what lies outside a DWORD of milliseconds is held at its
  // ends instead of wrapping around.
  const int64_t wanted =
      std::clamp<int64_t>(int64_t{timeout} * 10, kMinReadTimeoutMs, int64_t{MAXDWORD});
  if (static_cast<DWORD>(wanted) != previous) {
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(wanted);
    if (!Succeeded(sys.setCommTimeouts(handle, &timeouts))) {
      return 0;
    }
  }
  return static_cast<int32_t>(previous / 10);
}

ComResult ComPurgeInput(HANDLE handle) {
  const Syscalls& sys = Sys();
  DWORD errors = 0;
  COMSTAT status{};
  bool failed = !Succeeded(sys.clearCommError(handle, &errors, &status));
  if (!failed && status.cbInQue == 0) {
    return ComResult::kOk;
  }

  const int32_t previous = ComSetReadTimeout(handle, kPurgeTimeout);
  std::array<uint8_t, kPurgeChunk> chunk{};
  bool stillArriving = false;
  int64_t start = sys.clockMs();
  for (;;) {
    DWORD got = 0;
    failed = !Succeeded(sys.readFile(handle, chunk.data(), kPurgeChunk, &got, nullptr));
    if (failed || got != kPurgeChunk) {
      break;
    }
    const int64_t now = sys.clockMs();
    if (now < start) {
      start = now;  // a clock set back says nothing of the time spent: measure from here
    } else if (now - start >= kPurgeLimitMs) {
      stillArriving = true;
      break;
    }
  }

  if (previous != 0) {
    ComSetReadTimeout(handle, previous);
  }
  if (failed) {
    return ComResult::kIoFailed;
  }
  return stillArriving ? ComResult::kStillArriving : ComResult::kOk;
}

ComResult ComBreak(DWORD milliseconds, HANDLE handle) {
  const Syscalls& sys = Sys();
  // A device that cannot hold a break has no line to hold it on; the wait
  // is kept either way, so the line stays quiet as long as asked.
  static_cast<void>(sys.setCommBreak(handle));
  sys.sleep(milliseconds);
  static_cast<void>(sys.clearCommBreak(handle));
  return ComResult::kOk;
}

ComResult ComWrite(HANDLE handle, std::span<const uint8_t> buffer, DWORD* written) {
  const auto count = static_cast<DWORD>(buffer.size());
  DWORD done = 0;
  if (!Succeeded(Sys().writeFile(handle, buffer.data(), count, &done, nullptr))) {
    return ComResult::kIoFailed;
  }
  if (written != nullptr) {
    *written = done;
  }
  return done != count ? ComResult::kShortWrite : ComResult::kOk;
}

ComResult ComRead(HANDLE handle, std::span<uint8_t> buffer, DWORD* got) {
  if (got != nullptr) {
    *got = 0;
  }
  if (buffer.size() > kMaxRead) {
    return ComResult::kIoFailed;
  }
  const Syscalls& sys = Sys();
  const auto count = static_cast<DWORD>(buffer.size());
  DWORD total = 0;
  for (;;) {
    const DWORD remaining = count - total;
    DWORD n = 0;
    if (!Succeeded(sys.readFile(handle, buffer.subspan(total).data(), remaining, &n, nullptr))) {
      return ComResult::kIoFailed;
    }
    // No byte within the read time-out; and never believe more than was asked.
    if (n == 0 || n > remaining) {
      return ComResult::kIoFailed;
    }
    total += n;
    if (got != nullptr) {
      *got = total;
    }
    if (total == count) {
      return ComResult::kOk;
    }
  }
}

ComResult ComSleep(DWORD milliseconds) {
  Sys().sleep(milliseconds);
  return ComResult::kOk;
}

ComResult ComSetRts(HANDLE handle, bool on) {
  return Succeeded(Sys().escapeCommFunction(handle, on ? SETRTS : CLRRTS)) ? ComResult::kOk
                                                                           : ComResult::kIoFailed;
}

ComResult ComOutputPending(HANDLE handle, DWORD* pending) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!Succeeded(Sys().clearCommError(handle, &errors, &status))) {
    *pending = 0;
    return ComResult::kIoFailed;
  }
  *pending = status.cbOutQue;
  return ComResult::kOk;
}

ComResult ComDiscardOutput(HANDLE handle) {
  return Succeeded(Sys().purgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR)) ? ComResult::kOk
                                                                           : ComResult::kIoFailed;
}

int64_t ComClockMs() {
  return Sys().clockMs();
}

void ComPreciseTimerOn() {
  Sys().beginPreciseTimer();
}

void ComPreciseTimerOff() {
  Sys().endPreciseTimer();
}

}  // namespace lorvant::serial
