// CreateFileA and CloseHandle: a port name opened as a Linux device, held
// exclusively when it is a terminal, as Win32 holds a serial port opened with
// share mode 0.

#include "open_close.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "line_settings.h"
#include "tty/port_names.h"
#include "tty/terminal.h"
#include "win32_linux.h"

namespace lorvant::win32 {
namespace {

using internal::Device;

// INVALID_HANDLE_VALUE, with error as the thread's last error and cause the
// errno value behind it (0: the layer's own refusal).
HANDLE FailOpen(DWORD error, int cause = 0) {
  internal::SetLastError(error, cause);
  return INVALID_HANDLE_VALUE;  // NOLINT(performance-no-int-to-ptr): Win32's own value
}

// What a failed open() means to a Win32 caller: a device that is not there
// is a file not found, one that someone else holds is access denied.
DWORD OpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EIO:  // a serial device node without its hardware
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_FILE_NOT_FOUND;
    default:
      return internal::ErrorFromErrno(error);
  }
}

// open() flags for a Win32 access mask; -1 for a mask the layer does not serve.
int AccessMode(DWORD access) {
  switch (access) {
    case GENERIC_READ | GENERIC_WRITE:
      return O_RDWR;
    case GENERIC_READ:
      return O_RDONLY;
    case GENERIC_WRITE:
      return O_WRONLY;
    default:
      return -1;
  }
}

// Device numbers of pseudo-terminals: BSD masters (2) and slaves (3), Unix 98
// masters (128-135) and slaves (136-143), and the multiplexer /dev/ptmx (5, 2).
bool IsPseudoTerminal(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
    return false;
  }
  const unsigned major = ::major(status.st_rdev);
  const unsigned minor = ::minor(status.st_rdev);
  return major == 2 || major == 3 || (major >= 128 && major <= 143) || (major == 5 && minor == 2);
}

}  // namespace

namespace internal {

void ReleaseDevice(const Device& device) {
  if (device.locked) {
    tty::ReleaseExclusive(device.fd);
  }
  // Linux closes the descriptor even when close() reports an error; the
  // flock goes with it.
  (void)close(device.fd);
}

}  // namespace internal

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  // Terminals are always held exclusively, whatever the share mode asks; the
  // security attributes and the template have no meaning here.
  (void)shareMode;
  (void)security;
  (void)templateFile;
  const int mode = AccessMode(access);
  if (name == nullptr || mode < 0 || disposition != OPEN_EXISTING ||
      (flags & FILE_FLAG_OVERLAPPED) != 0) {
    return FailOpen(ERROR_INVALID_PARAMETER);
  }
  std::array<char, 16> buffer{};
  const char* path = internal::ResolvePortName(name, buffer);
  if (path == nullptr) {
    return FailOpen(ERROR_FILE_NOT_FOUND);
  }
  Device device;
  // Never blocking: every wait of the layer is a poll() with a time limit.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
  device.fd = open(path, mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device.fd < 0) {
    const int error = errno;
    return FailOpen(OpenError(error), error);
  }
  device.terminal = isatty(device.fd) != 0;
  if (device.terminal) {
    device.pty = IsPseudoTerminal(device.fd);
    if (!tty::HoldExclusively(device.fd)) {
      const int error = errno;
      internal::ReleaseDevice(device);
      // Another holds the lock: to the caller the device is as busy as one
      // that the kernel's exclusive mode keeps out.
      if (error == EWOULDBLOCK) {
        return FailOpen(ERROR_ACCESS_DENIED, EBUSY);
      }
      return FailOpen(internal::ErrorFromErrno(error), error);
    }
    device.locked = true;
    // Best effort: SetCommState, which the port is opened for, sets it all.
    (void)internal::MakeRaw(device.fd, device.pty);
  }
  HANDLE handle = internal::AddPort(device);
  if (handle == INVALID_HANDLE_VALUE) {  // NOLINT(performance-no-int-to-ptr): Win32's own value
    internal::ReleaseDevice(device);
    internal::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return handle;
}

BOOL CloseHandle(HANDLE handle) {
  return internal::RemovePort(handle);
}

}  // namespace lorvant::win32
