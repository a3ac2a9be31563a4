// Ports on Linux: the driver's port names (a device path, COMn through its
// LORVANT_COMn alias, NUL), the aliases the tool sets for paths the driver
// cannot take, and why a device did not open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "lorvant/records.h"
#include "platform/platform.h"
#include "tty/port_names.h"
#include "tty/terminal.h"

namespace mokta {
namespace {

constexpr std::size_t kDriverPortNameMax = LORVANT_PORT_NAME_MAX;

// The device the driver opens for a port name, by the driver's own rules
// (its Linux layer's code, compiled in here), or "" for a name it refuses.
std::string DriverDevice(const std::string& name) {
  std::array<char, 32> buffer{};
  const char* path = lorvant::win32::internal::ResolvePortName(name.c_str(), buffer);
  return path != nullptr ? std::string(path) : std::string();
}

// The device a name the tool hands to the driver stands for; a name the
// driver refuses stands for itself, so that the description names it.
std::string DevicePath(const std::string& driverPortName) {
  const std::string device = DriverDevice(driverPortName);
  return device.empty() ? driverPortName : device;
}

// A name meant as a Win32 port name (COMn, or the device prefix) rather
// than a path: the letters COM, any case, and nothing but digits after.
bool LooksLikeComName(const std::string& port) {
  std::string name = port;
  if (name.rfind(R"(\\.\)", 0) == 0) {
    name.erase(0, 4);
  }
  return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
         (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
         std::all_of(name.begin() + 3, name.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string DriverPortName(const std::string& port, int aliasNumber) {
  if (!DriverDevice(port).empty() && port.size() <= kDriverPortNameMax) {
    return port;
  }
  const std::string path = std::filesystem::absolute(port).string();
  SetEnvironment("LORVANT_COM" + std::to_string(aliasNumber), path);
  return "COM" + std::to_string(aliasNumber);
}

std::string PortDevice(const std::string& port) {
  std::string device = DriverDevice(port);
  if (!device.empty()) {
    return device;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(port, error);
  return error ? port : absolute.string();
}

std::string ForeignPortName(const std::string& port) {
  if (LooksLikeComName(port) && DriverDevice(port).empty()) {
    return "port " + port + " is no port name the driver takes: COM1 to COM" +
           std::to_string(lorvant::win32::internal::kMaxComNumber) +
           ", without a leading zero, or a "
           "device path";
  }
  return "";
}

std::string OverlongPortName(const std::string& /*port*/) {
  return "";
}

const char* PortHelp() {
  return "serial port: a path (/dev/ttyUSB0) or COMn";
}

const char* UsageExamples() {
  return "  mokta read /dev/ttyUSB0 01000 010017 01003.   a value, bit 7 of one, a format code\n"
         "  mokta read /dev/ttyUSB0 01000:8 --format json  a block of 8 parameters, as JSON\n"
         "  mokta write COM2 01001=310 010060=1            a value, and bit 0 of parameter 6\n"
         "  mokta poll /dev/ttyUSB0 01000 01010:4 -c 10    ten rounds, with statistics\n"
         "  mokta poll --config plant.toml                 channels and gates from a file\n"
         "  mokta scan /dev/ttyUSB0                        which instrument ids answer on the "
         "line\n"
         "  mokta scan COM2 --ids 01-0F --all --baud 4800  ids 01 to 0F, a row for each\n";
}

std::string DescribePortProblem(const std::string& driverPortName) {
  const std::string path = DevicePath(driverPortName);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return errno == ENOENT
               ? "port " + path + " does not exist"
               : "port " + path + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK |
                                          O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) {
    if (errno == EBUSY) {
      return "port " + path + " is busy: another program holds it";
    }
    return "port " + path +
           " cannot be opened: " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
  }
  std::string problem;
  if (lorvant::tty::HeldElsewhere(fd)) {
    problem = "port " + path + " is busy: another program holds it";
  } else if (::isatty(fd) == 0) {
    problem = "port " + path + " is not a serial device";
  } else {
    problem = "port " + path + " opened but its line settings were refused (see --log 32,64)";
  }
  ::close(fd);
  return problem;
}

bool PortExists(const std::string& driverPortName) {
  // stat follows a link to its device: a pseudo-terminal's slave node goes
  // when its master closes, a USB adapter's node when it is unplugged.
  struct stat status {};
  return ::stat(DevicePath(driverPortName).c_str(), &status) == 0 || errno != ENOENT;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
}

}  // namespace mokta
