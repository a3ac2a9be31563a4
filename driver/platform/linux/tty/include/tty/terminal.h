// Terminal settings that every program here that opens a serial device
// shares: the driver's Linux platform layer, the simulator and the host tool.
// Each function is a thin, non-throwing wrapper over termios, flock and ioctl.
#pragma once

#include <termios.h>

#include <cstdint>
#include <span>

namespace lorvant::tty {

// A rate that termios names (B50 ... B4000000).
struct StandardRate {
  uint32_t baud;
  speed_t code;
};

// Every named rate, in increasing order.
std::span<const StandardRate> StandardRates();

// The termios code of a named rate, or B0 (which never names a rate a line
// can be set to: it means "hang up") when the rate has no name.
speed_t SpeedCode(uint32_t baud);

// The rate a termios code names, or 0.
uint32_t BaudOf(speed_t code);

// The processing that raw mode turns off: every byte reaches the reader as it
// arrived, with no translation, no echo, no special characters and no flow
// control, and nothing marks, strips or drops a byte with a parity error.
inline constexpr tcflag_t kCookedInput = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP |
                                         INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF |
                                         IMAXBEL | IUTF8;
inline constexpr tcflag_t kCookedOutput = OPOST;
inline constexpr tcflag_t kCookedLocal = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;

// Raw mode over the settings held: the processing above off, the modem
// lines ignored for opening (CLOCAL), the receiver on (CREAD), and a read
// that returns what has arrived at once (VMIN 0, VTIME 0). The rate, the
// framing and hardware flow control stay as they are.
void MakeRaw(termios* settings);

// Holds a terminal exclusively. flock() refuses a second holder in any
// process, root's included; TIOCEXCL then makes the kernel refuse further
// opens of the device to everyone but root, so that programs that do not
// flock are kept out too (best effort: a device without it is still held by
// the flock). False, with errno from flock (EWOULDBLOCK: another holder),
// when the hold is refused.
bool HoldExclusively(int fd);

// True when another descriptor holds the terminal (HoldExclusively's flock),
// without taking or changing any hold: for saying why a port did not open.
bool HeldElsewhere(int fd);

// Ends the kernel's exclusive mode before the descriptor is closed (the flock
// goes with the descriptor), so that it does not outlive the holder on a
// device that another program still has open.
void ReleaseExclusive(int fd);

}  // namespace lorvant::tty
