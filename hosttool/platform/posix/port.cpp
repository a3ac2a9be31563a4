// Ports on Linux: the driver's port names (a device path, COMn through its
// LORVANT_COMn alias, NUL), the aliases the tool sets for paths the driver
// cannot take, and why a device did not open.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "hosttool/platform/platform.h"
#include "lorvant/records.h"

namespace mokta {
namespace {

constexpr std::size_t kDriverPortNameMax = LORVANT_PORT_NAME_MAX;

bool IsComName(const std::string& port) {
  if (port.size() < 4 || port.size() > 6) {
    return false;
  }
  std::string head = port.substr(0, 3);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return head == "COM" && std::all_of(port.begin() + 3, port.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool IsNullDevice(const std::string& port) {
  return port.size() == 3 && (std::toupper(static_cast<unsigned char>(port[0])) == 'N') &&
         (std::toupper(static_cast<unsigned char>(port[1])) == 'U') &&
         (std::toupper(static_cast<unsigned char>(port[2])) == 'L');
}

// The device path the driver opens for a port name (which may carry the
// Win32 device prefix, dropped as the driver drops it).
std::string DevicePath(std::string port) {
  if (port.rfind(R"(\\.\)", 0) == 0) {
    port.erase(0, 4);
  }
  if (IsNullDevice(port)) {
    return "/dev/null";
  }
  if (IsComName(port)) {
    const std::string variable = "LORVANT_COM" + port.substr(3);
    if (const char* alias = std::getenv(variable.c_str())) {  // NOLINT(concurrency-mt-unsafe)
      return alias;
    }
    return "/dev/ttyS" + std::to_string(std::stoi(port.substr(3)) - 1);
  }
  return port;
}

}  // namespace

std::string DriverPortName(const std::string& port, int aliasNumber) {
  if (IsComName(port) || IsNullDevice(port) ||
      (port.size() <= kDriverPortNameMax && !port.empty() && port.front() == '/')) {
    return port;
  }
  const std::string path = std::filesystem::absolute(port).string();
  SetEnvironment("LORVANT_COM" + std::to_string(aliasNumber), path);
  return "COM" + std::to_string(aliasNumber);
}

std::string ForeignPortName(const std::string& /*port*/) {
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
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
