// Serial port access: the driver's only contact with the serial device.
//
// Plain functions over the Win32 communications calls (through the seam
// of syscalls.h). They keep no state of a port: the port handle is the
// caller's, kept in the channel's context. They log nothing; each reports a result code of
// its own, listed below, and its callers decide what to log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/host_values.h"
#include "lorvant/records.h"
#include "platform/win32_api.h"

namespace lorvant::serial {

// Result codes of this module, its own type (not the codes the driver
// returns to the host); each function below names those it gives.
enum class ComResult : int {
  kOk = 0,
  kOpenFailed = 1,       // open or time-out setting failed
  kShortWrite = 2,       // fewer bytes written than asked
  kStillArriving = 3,    // purge: input still arriving at its time limit
  kNotSerial = 4,        // GetCommState failed: not a serial port
  kSettingsRefused = 5,  // SetCommState failed
  kIoFailed = 7,         // close, purge, write or read failed; read timed out
};

// What ComOpen sets up on a configured port.
inline constexpr DWORD kOpenReadTimeoutMs = 1000;
// Every write is bounded: the time of its bytes on the line, at
// kWriteBitsPerChar bits a character, plus this margin.
inline constexpr DWORD kWriteMarginMs = 1000;
inline constexpr DWORD kWriteBitsPerChar = 12;  // start, 8 data, parity, 2 stop: the longest
inline constexpr DWORD kQueueSize = 1200;
inline constexpr char kErrorChar = static_cast<char>(0xFC);
// ComPurgeInput reads pending input in chunks of this size, waiting at most
// kPurgeTimeout (units of 10 ms) for each.
inline constexpr DWORD kPurgeChunk = 512;
inline constexpr int32_t kPurgeTimeout = 5;
// ComPurgeInput stops reading after this long on the clock of the seam, even
// while every chunk still comes back full. A chunk comes back full only while
// input already queued is read, which takes no time, or while input arrives
// faster than a chunk per read time-out (512 bytes in 50 ms, above 100 kbaud),
// and at such rates a full input queue (kQueueSize) passes in well under
// 200 ms. Chunks still full after 2 s mean that the input does not stop: a
// babbling instrument, a noisy line.
inline constexpr DWORD kPurgeLimitMs = 2000;

// Device settings that the line-control flags did not ask for and that can
// hold up or fail the port's writes and reads: ComOpen leaves them as the
// device reported them, and names them so that the caller can tell.
enum KeptSetting : uint32_t {
  kKeptCtsFlow = 1u << 0,         // fOutxCtsFlow: writes wait for CTS
  kKeptDsrFlow = 1u << 1,         // fOutxDsrFlow: writes wait for DSR
  kKeptDsrSensitivity = 1u << 2,  // fDsrSensitivity: input dropped while DSR is off
  kKeptXonXoffOutput = 1u << 3,   // fOutX: writes stop at XOFF
  kKeptXonXoffInput = 1u << 4,    // fInX: the port sends XON/XOFF itself
  kKeptDtrHandshake = 1u << 5,    // fDtrControl handshake
  kKeptRtsHandshake = 1u << 6,    // fRtsControl handshake or toggle
  kKeptAbortOnError = 1u << 7,    // fAbortOnError: I/O fails after a line error
};

// Why a call to the system failed, as the system words it: the thread's
// last error and its text (at most kErrorTextSize - 1 characters, always
// terminated, without a trailing line end or full stop).
inline constexpr std::size_t kErrorTextSize = 256;
struct SystemError {
  DWORD code = 0;
  std::array<char, kErrorTextSize> text{};
};

// The KeptSetting bits of a device's DCB under the given line-control flags.
uint32_t KeptSettings(const DCB& dcb, uint16_t lineControlFlags);

// Opens portName exclusively and, unless lineControlFlags is 0, applies the
// line settings, the flags, a read time-out of one second and a write
// time-out bounded by the write's length at the baud rate. "NUL" is taken as
// it is, without any configuration. A bare COMn with n of 10 or more is
// opened as \\.\COMn, the only form in which Windows finds it. handle
// receives what CreateFileA gave; keptSettings, which may be null, the
// KeptSetting bits of the port (0 for "NUL").
// kOk; kOpenFailed the device did not open or its time-outs were
// refused; kNotSerial not a serial port; kSettingsRefused line settings
// refused. On failure no device stays open, and failure, which may be null,
// receives the error of the call that failed, read before the device was
// closed again.
[[nodiscard]] ComResult ComOpen(const char* portName, const LineSettings& lineSettings,
                                uint16_t lineControlFlags, HANDLE* handle,
                                uint32_t* keptSettings = nullptr, SystemError* failure = nullptr);

// Closes the port. kOk; kIoFailed the close failed (the handle is
// still open).
[[nodiscard]] ComResult ComClose(HANDLE handle);

// Sets the read time-out to timeout units of 10 ms and returns the previous
// one in the same units (truncated), or 0 when the time-outs could not be
// read or set. A time-out below one unit is set as one unit: a constant of 0
// would let a read wait for ever.
int32_t ComSetReadTimeout(HANDLE handle, int32_t timeout);

// Discards input that has arrived and not been read, reading until a chunk
// comes back short or kPurgeLimitMs have passed. kOk; kIoFailed the
// status call failed (with nothing read) or the last read failed;
// kStillArriving input was still arriving when the time was up (what came
// before was discarded, the rest is not).
[[nodiscard]] ComResult ComPurgeInput(HANDLE handle);

// Holds a break condition on the line for the given time. Always kOk:
// a device that refuses the break has no line to hold it on, and the wait
// is kept all the same.
ComResult ComBreak(DWORD milliseconds, HANDLE handle);

// Writes the whole buffer in one call. kOk; kShortWrite fewer bytes
// written (stored in written); kIoFailed the write failed. written may be
// null.
[[nodiscard]] ComResult ComWrite(HANDLE handle, std::span<const uint8_t> buffer, DWORD* written);

// Reads until the buffer (at most 65535 bytes) is full. kOk; kIoFailed
// a read failed, or returned no byte within the read time-out. got, which may be null,
// holds the bytes read so far.
[[nodiscard]] ComResult ComRead(HANDLE handle, std::span<uint8_t> buffer, DWORD* got);

// Sleeps for the given time. Always kOk.
ComResult ComSleep(DWORD milliseconds);

// Raises (on true) or drops RTS. kOk; kIoFailed the device refused (a
// device without modem lines: the null device, a pseudo-terminal).
[[nodiscard]] ComResult ComSetRts(HANDLE handle, bool on);

// The bytes written to the port and not yet sent, in pending. kOk;
// kIoFailed the device could not tell (pending is then 0).
[[nodiscard]] ComResult ComOutputPending(HANDLE handle, DWORD* pending);

// Discards the bytes written to the port and not yet sent, and ends any
// write still running (PurgeComm with PURGE_TXABORT | PURGE_TXCLEAR).
// kOk; kIoFailed the device refused.
[[nodiscard]] ComResult ComDiscardOutput(HANDLE handle);

// Milliseconds of elapsed real time on the clock the sleeps are measured by:
// 64 bits wide, from a fixed point before the first call, never set back by
// the system (a test's clock may be).
int64_t ComClockMs();

// Asks for sleeps of 1 ms precision while a port is held, and gives the
// request back when it is closed; every ComPreciseTimerOn is matched by one
// ComPreciseTimerOff.
void ComPreciseTimerOn();
void ComPreciseTimerOff();

}  // namespace lorvant::serial
