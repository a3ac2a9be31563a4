// The scripted stand-in for the Win32 communications calls; see fake_serial.h.

#include "support/fake_serial.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lorvant::testing {
namespace {

// This is the FakeSerial every trampoline works on. The constructor sets it and the destructor
// clears it, and the trampolines dereference it unchecked, so they may only run while one lives.
FakeSerial* active = nullptr;

// This turns a handle into an integer so it can be recorded with the other arguments.
int64_t H(HANDLE handle) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle));
}

HANDLE WINAPI FakeCreateFileA(LPCSTR name, DWORD access, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE templateFile) {
  // Pointer arguments are recorded only as 0 or 1 for null or not, and the file name goes into the
  // text.
  active->Record("CreateFileA",
                 {access, shareMode, security == nullptr ? 0 : 1, disposition, flags,
                  templateFile == nullptr ? 0 : 1},
                 name == nullptr ? "" : name);
  // Each trampoline records before asking Fails, so a call scripted to fail still appears in
  // calls.
  return active->Fails("CreateFileA") ? INVALID_HANDLE_VALUE : active->handle;
}

BOOL WINAPI FakeCloseHandle(HANDLE handle) {
  active->Record("CloseHandle", {H(handle)});
  return active->Fails("CloseHandle") ? FALSE : active->success;
}

BOOL WINAPI FakeGetCommState(HANDLE handle, LPDCB dcb) {
  // The caller's DCBlength is recorded so tests can check that it was filled in.
  active->Record("GetCommState", {H(handle), dcb->DCBlength});
  if (active->Fails("GetCommState")) {
    return FALSE;
  }
  // The stored DCB is copied over the caller's, but the caller's length is put back.
  const DWORD length = dcb->DCBlength;
  *dcb = active->dcb;
  dcb->DCBlength = length;
  return active->success;
}

BOOL WINAPI FakeSetCommState(HANDLE handle, LPDCB dcb) {
  active->Record("SetCommState", {H(handle)});
  // The DCB is kept before the failure check, so a refused SetCommState is still visible. The
  // device's dcb changes only on success.
  active->lastSetState = *dcb;
  if (active->Fails("SetCommState")) {
    return FALSE;
  }
  active->dcb = *dcb;
  return active->success;
}

BOOL WINAPI FakeGetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
  active->Record("GetCommTimeouts", {H(handle)});
  if (active->Fails("GetCommTimeouts")) {
    return FALSE;
  }
  *timeouts = active->timeouts;
  return active->success;
}

BOOL WINAPI FakeSetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
  active->Record("SetCommTimeouts",
                 {H(handle), timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                  timeouts->ReadTotalTimeoutConstant, timeouts->WriteTotalTimeoutMultiplier,
                  timeouts->WriteTotalTimeoutConstant});
  if (active->Fails("SetCommTimeouts")) {
    return FALSE;
  }
  active->timeouts = *timeouts;
  return active->success;
}

BOOL WINAPI FakeSetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
  active->Record("SetupComm", {H(handle), inQueue, outQueue});
  return active->Fails("SetupComm") ? FALSE : active->success;
}

// Errors always come back as 0. Queued input counts one byte more in endless mode. Each call takes
// the next outQueue entry and falls back to outQueueStuck: with outQueue {3} and outQueueStuck 0,
// successive calls give 3, 0, 0.
BOOL WINAPI FakeClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
  active->Record("ClearCommError", {H(handle)});
  if (active->Fails("ClearCommError")) {
    return FALSE;
  }
  if (errors != nullptr) {
    *errors = 0;
  }
  if (status != nullptr) {
    *status = COMSTAT{};
    status->cbInQue =
        static_cast<DWORD>(active->input.size()) + (active->endlessInputMs > 0 ? 1 : 0);
    status->cbOutQue = active->outQueueStuck;
    if (!active->outQueue.empty()) {
      status->cbOutQue = active->outQueue.front();
      active->outQueue.pop_front();
    }
  }
  return active->success;
}

BOOL WINAPI FakeReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD transferred,
                         LPOVERLAPPED overlapped) {
  active->Record("ReadFile", {H(handle), count, overlapped == nullptr ? 0 : 1});
  *transferred = 0;
  if (active->Fails("ReadFile")) {
    return FALSE;
  }
  // In endless mode every read fills the whole buffer with a fixed byte, leaves input and
  // readLimits untouched, and moves the clock.
  if (active->endlessInputMs > 0) {
    std::memset(buffer, 0x55, count);
    *transferred = count;
    active->nowMs += active->endlessInputMs;
    return active->success;
  }
  // The byte count is the smallest of the request, the pending input and the next read limit, and
  // a limit is used up by one read.
  DWORD n = std::min<DWORD>(count, static_cast<DWORD>(active->input.size()));
  if (!active->readLimits.empty()) {
    n = std::min(n, active->readLimits.front());
    active->readLimits.pop_front();
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (DWORD i = 0; i < n; ++i) {
    bytes[i] = active->input.front();
    active->input.pop_front();
  }
  *transferred = n;
  // A read that ends short has waited out its time-out.
  if (n < count) {
    active->nowMs += active->timeouts.ReadTotalTimeoutConstant;
  }
  return active->success;
}

BOOL WINAPI FakeWriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD transferred,
                          LPOVERLAPPED overlapped) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The record keeps every byte offered, while sent and onWrite get only the n accepted: with a
  // write limit of 3, a 10-byte write records 10 and sends 3.
  std::string text(reinterpret_cast<const char*>(bytes), count);
  active->Record("WriteFile", {H(handle), count, overlapped == nullptr ? 0 : 1}, std::move(text));
  *transferred = 0;
  if (active->Fails("WriteFile")) {
    return FALSE;
  }
  DWORD n = count;
  if (!active->writeLimits.empty()) {
    n = std::min(n, active->writeLimits.front());
    active->writeLimits.pop_front();
  }
  active->sent.insert(active->sent.end(), bytes, bytes + n);
  *transferred = n;
  // onWrite lets a test answer as the instrument, for example by pushing a reply into input.
  if (active->onWrite) {
    active->onWrite(std::span<const uint8_t>(bytes, n));
  }
  return active->success;
}

DWORD WINAPI FakeGetLastError() {
  active->Record("GetLastError", {});
  return active->lastError;
}

void FakeDescribeLastError(char* text, DWORD size) {
  active->Record("DescribeLastError", {size});
  // A zero size writes nothing, not even the terminator.
  if (size == 0) {
    return;
  }
  // The text is cut to leave room for the terminating NUL: a size of 8 gives 7 characters and a
  // NUL.
  const std::size_t n = std::min<std::size_t>(active->lastErrorText.size(), size - 1);
  std::memcpy(text, active->lastErrorText.data(), n);
  text[n] = '\0';
}

BOOL WINAPI FakeEscapeCommFunction(HANDLE handle, DWORD function) {
  active->Record("EscapeCommFunction", {H(handle), function});
  return active->Fails("EscapeCommFunction") ? FALSE : active->success;
}

BOOL WINAPI FakeSetCommBreak(HANDLE handle) {
  active->Record("SetCommBreak", {H(handle)});
  return active->Fails("SetCommBreak") ? FALSE : active->success;
}

BOOL WINAPI FakeClearCommBreak(HANDLE handle) {
  active->Record("ClearCommBreak", {H(handle)});
  return active->Fails("ClearCommBreak") ? FALSE : active->success;
}

BOOL WINAPI FakePurgeComm(HANDLE handle, DWORD flags) {
  active->Record("PurgeComm", {H(handle), flags});
  if (active->Fails("PurgeComm")) {
    return FALSE;
  }
  // Purging transmit clears the scripted out-queue answers and the stuck value. Purging receive
  // empties input but does not stop endless input.
  if ((flags & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0) {
    active->outQueue.clear();
    active->outQueueStuck = 0;
  }
  if ((flags & (PURGE_RXABORT | PURGE_RXCLEAR)) != 0) {
    active->input.clear();
  }
  return active->success;
}

void WINAPI FakeSleep(DWORD milliseconds) {
  active->Record("Sleep", {milliseconds});
  // A scripted advance replaces the requested time, one entry per sleep, so a test can make a
  // sleep run long or short.
  if (active->sleepAdvance.empty()) {
    active->nowMs += milliseconds;
  } else {
    active->nowMs += active->sleepAdvance.front();
    active->sleepAdvance.pop_front();
  }
}

int64_t FakeClockMs() {
  return active->nowMs;
}

// Counted apart from the calls: they say nothing of the device.
void FakeBeginPreciseTimer() {
  ++active->preciseTimerBegins;
}

void FakeEndPreciseTimer() {
  ++active->preciseTimerEnds;
}

}  // namespace

FakeSerial::FakeSerial() {
  // The default device reports 19200 baud, 7 data bits, odd parity and two stop bits, with the
  // usual XON and XOFF characters.
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 19200;
  dcb.ByteSize = 7;
  dcb.Parity = ODDPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fBinary = 1;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  table_ = {
      .createFileA = &FakeCreateFileA,
      .closeHandle = &FakeCloseHandle,
      .getCommState = &FakeGetCommState,
      .setCommState = &FakeSetCommState,
      .getCommTimeouts = &FakeGetCommTimeouts,
      .setCommTimeouts = &FakeSetCommTimeouts,
      .setupComm = &FakeSetupComm,
      .clearCommError = &FakeClearCommError,
      .readFile = &FakeReadFile,
      .writeFile = &FakeWriteFile,
      .getLastError = &FakeGetLastError,
      .describeLastError = &FakeDescribeLastError,
      .escapeCommFunction = &FakeEscapeCommFunction,
      .setCommBreak = &FakeSetCommBreak,
      .clearCommBreak = &FakeClearCommBreak,
      .purgeComm = &FakePurgeComm,
      .sleep = &FakeSleep,
      .clockMs = &FakeClockMs,
      .beginPreciseTimer = &FakeBeginPreciseTimer,
      .endPreciseTimer = &FakeEndPreciseTimer,
  };
  // The trampolines are installed only after active points here, and the destructor undoes the two
  // steps in reverse order.
  active = this;
  serial::SetSyscalls(&table_);
}

FakeSerial::~FakeSerial() {
  serial::SetSyscalls(nullptr);
  active = nullptr;
}

void FakeSerial::FailCall(std::string_view name, int nth) {
  // Several countdowns may wait on the same name, and each counts calls independently.
  pendingFailures_[std::string(name)].push_back(nth);
}

void FakeSerial::FailAlways(std::string_view name) {
  alwaysFail_.emplace(name);
}

bool FakeSerial::Fails(std::string_view name) {
  // FailAlways wins over any countdown, and countdowns are not decremented while it holds.
  if (alwaysFail_.contains(name)) {
    return true;
  }
  auto it = pendingFailures_.find(name);
  if (it == pendingFailures_.end()) {
    return false;
  }
  bool fail = false;
  // Every countdown for the name drops by one per call, and the call fails if any reaches zero.
  // For FailCall("ReadFile", 2), the first read leaves 1 and the second fails. An nth of 0 or less
  // never reaches zero; it is erased on the next call without failing it.
  for (int& countdown : it->second) {
    if (--countdown == 0) {
      fail = true;
    }
  }
  std::erase_if(it->second, [](int countdown) { return countdown <= 0; });
  return fail;
}

void FakeSerial::Record(std::string_view name, std::vector<int64_t> args, std::string text) {
  calls.push_back(FakeCall{std::string(name), std::move(args), std::move(text)});
}

std::vector<std::string> FakeSerial::Names() const {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const FakeCall& call : calls) {
    names.push_back(call.name);
  }
  return names;
}

std::vector<FakeCall> FakeSerial::CallsOf(std::string_view name) const {
  std::vector<FakeCall> result;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(result),
               [name](const FakeCall& call) { return call.name == name; });
  return result;
}

}  // namespace lorvant::testing
