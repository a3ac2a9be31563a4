// Terminal rates, raw mode and the exclusive hold, shared by every program
// that opens a serial device.

#include "tty/terminal.h"

#include <sys/file.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>

namespace lorvant::tty {
namespace {

// The named rates in increasing baud order. SpeedCode and BaudOf search it linearly and take the
// first match, so each baud and each code must appear only once.
constexpr std::array kStandardRates = {
    StandardRate{50, B50},           StandardRate{75, B75},
    StandardRate{110, B110},         StandardRate{134, B134},
    StandardRate{150, B150},         StandardRate{200, B200},
    StandardRate{300, B300},         StandardRate{600, B600},
    StandardRate{1200, B1200},       StandardRate{1800, B1800},
    StandardRate{2400, B2400},       StandardRate{4800, B4800},
    StandardRate{9600, B9600},       StandardRate{19200, B19200},
    StandardRate{38400, B38400},     StandardRate{57600, B57600},
    StandardRate{115200, B115200},   StandardRate{230400, B230400},
    StandardRate{460800, B460800},   StandardRate{500000, B500000},
    StandardRate{576000, B576000},   StandardRate{921600, B921600},
    StandardRate{1000000, B1000000}, StandardRate{1152000, B1152000},
    StandardRate{1500000, B1500000}, StandardRate{2000000, B2000000},
    StandardRate{2500000, B2500000}, StandardRate{3000000, B3000000},
    StandardRate{3500000, B3500000}, StandardRate{4000000, B4000000},
};

}  // namespace

std::span<const StandardRate> StandardRates() {
  return kStandardRates;
}

// Matches exact rates only: 9600 gives B9600, but 9601 gives B0, which callers must read as "no
// such rate".
speed_t SpeedCode(uint32_t baud) {
  for (const StandardRate& rate : kStandardRates) {
    if (rate.baud == baud) {
      return rate.code;
    }
  }
  return B0;
}

// Looks up the rate in the same table; B0, or any code not listed, yields 0.
uint32_t BaudOf(speed_t code) {
  for (const StandardRate& rate : kStandardRates) {
    if (rate.code == code) {
      return rate.baud;
    }
  }
  return 0;
}

void MakeRaw(termios* settings) {
  settings->c_iflag &= ~kCookedInput;
  settings->c_oflag &= ~kCookedOutput;
  settings->c_lflag &= ~kCookedLocal;
  settings->c_cflag |= CLOCAL | CREAD;
  settings->c_cc[VMIN] = 0;
  settings->c_cc[VTIME] = 0;
}

// LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The TIOCEXCL result
// is ignored, since the flock alone already holds.
bool HoldExclusively(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return false;
  }
  (void)ioctl(fd, TIOCEXCL);
  return true;
}

// Probes by taking the same lock and, on success, dropping it at once, leaving the descriptor
// unheld. Failures other than EWOULDBLOCK count as not held.
bool HeldElsewhere(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    (void)flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

void ReleaseExclusive(int fd) {
  (void)ioctl(fd, TIOCNXCL);
}

}  // namespace lorvant::tty
