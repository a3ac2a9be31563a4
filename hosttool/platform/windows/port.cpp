// Ports on Windows: the driver opens the name it is given with CreateFileA
// (COM1, \\.\COM12, NUL), so the tool hands names over unchanged and finds
// out why one did not open by opening it the same way.

#include <windows.h>

#include <array>
#include <string>

#include "lorvant/records.h"
#include "platform/platform.h"
#include "platform/windows/system_error.h"

namespace mokta {

std::string DriverPortName(const std::string& port, int /*aliasNumber*/) {
  return port;
}

namespace {

bool IsComName(const std::string& name) {
  return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
         (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// The name the driver opens: a bare COMn with n of 10 or more goes through
// the device namespace, where alone Windows finds it.
std::string DevicePath(const std::string& name) {
  if (!IsComName(name) || std::stoul(name.substr(3, 9)) < 10) {
    return name;
  }
  return R"(\\.\)" + name;
}

}  // namespace

std::string PortDevice(const std::string& port) {
  return port;
}

std::string ForeignPortName(const std::string& port) {
  const bool devicePath = port.size() > 4 && port.rfind(R"(\\.\)", 0) == 0;
  if (IsComName(port) || devicePath) {
    return "";
  }
  return "port " + port +
         " is no Windows port name: the driver would open it as a file (a relative name in the "
         "current folder); name a port as COM3 or "
         R"(\\.\COM12)";
}

std::string OverlongPortName(const std::string& port) {
  constexpr std::size_t kDriverPortNameMax = LORVANT_PORT_NAME_MAX;
  if (port.size() <= kDriverPortNameMax) {
    return "";
  }
  return "port " + port + " is longer than the " + std::to_string(kDriverPortNameMax) +
         " characters the driver can take: it would never open; name a port as COM3 or " +
         R"(\.\COM12)";
}

const char* PortHelp() {
  return R"(serial port: COMn, or \\.\NAME (COM3, \\.\COM12); a relative name is a file in )"
         "the current folder, not a port";
}

const char* UsageExamples() {
  return "  mokta read COM3 01000 010017 01003.            a value, bit 7 of one, a format code\n"
         "  mokta read COM3 01000:8 --format json          a block of 8 parameters, as JSON\n"
         "  mokta write COM3 01001=310 010060=1            a value, and bit 0 of parameter 6\n"
         "  mokta poll \\\\.\\COM12 01000 01010:4 -c 10       ten rounds, with statistics\n"
         "  mokta poll --config plant.toml                 channels and gates from a file\n"
         "  mokta scan COM3                                which instrument ids answer on the "
         "line\n"
         "  mokta scan COM3 --ids 01-0F --all --baud 4800  ids 01 to 0F, a row for each\n";
}

std::string DescribePortProblem(const std::string& driverPortName) {
  const std::string& name = driverPortName;
  HANDLE port = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
        return "port " + name + " does not exist";
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        return "port " + name + " is busy: another program holds it";
      default:
        return "port " + name + " cannot be opened: " + SystemErrorText(error);
    }
  }
  DCB settings{};
  settings.DCBlength = sizeof(settings);
  std::string problem;
  if (GetCommState(port, &settings) == 0) {
    problem = "port " + name + " is not a serial port";
  } else {
    problem = "port " + name + " opened but its line settings were refused (see --log 32,64)";
  }
  CloseHandle(port);
  return problem;
}

bool PortExists(const std::string& driverPortName) {
  // A port's DOS device name (COM3, also when given as \\.\COM12) goes with
  // its device: an unplugged USB adapter's as well.
  std::string name = driverPortName;
  if (name.rfind(R"(\\.\)", 0) == 0) {
    name.erase(0, 4);
  }
  std::array<char, 1024> target{};
  if (QueryDosDeviceA(name.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0 ||
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    return true;
  }
  // Not every system lists its ports among the DOS device names (wine maps
  // them elsewhere): open it as the driver does. A port that is there and
  // held by the channel refuses a second open as busy.
  HANDLE port = CreateFileA(DevicePath(driverPortName).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (port != INVALID_HANDLE_VALUE) {
    CloseHandle(port);
    return true;
  }
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  // The C runtime's copy of the environment, which the driver's getenv
  // reads (both use the same C runtime DLL), and the process's own.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

}  // namespace mokta
