// What the host tool needs from the operating system, declared once and
// implemented by one file per system under platform/posix and
// platform/windows: how a port name reaches the driver and why a port did
// not open, the console (is it a terminal, Ctrl-C), and the channel through
// which the driver's wire trace comes back (see trace_feed.h).
#pragma once

#include <atomic>
#include <string>

namespace mokta {

// The name handed to the driver for a port: the port itself when the driver
// can take it as it is; on Linux a path longer than the driver's 11
// characters, or a relative one, goes through the alias LORVANT_COM<aliasNumber>,
// set in this process's environment. Call before any channel thread starts.
std::string DriverPortName(const std::string& port, int aliasNumber);

// The device the driver opens for a port name, as far as this system names
// it: on Linux COMn resolved (its LORVANT_COMn alias, or /dev/ttyS<n-1>) and
// a relative path made absolute; on Windows the name itself.
std::string PortDevice(const std::string& port);

// Why the tool refuses a name as no port of this system, or "" when it may be
// one. On Windows a port is COMn or a device path (\\.\NAME); any other name
// would be opened as a file (a relative one in the current folder). On Linux
// any path may name a device.
std::string ForeignPortName(const std::string& port);

// Why the tool refuses a name as one the driver can never open, or "" when
// it may. On Windows the name goes to the driver as it is, and a name longer
// than the host record's 11 characters (LORVANT_PORT_NAME_MAX) opens
// nothing. On Linux a long path goes through an alias (DriverPortName).
std::string OverlongPortName(const std::string& port);

// The help's words for a port argument, and its examples, with this system's
// port names.
const char* PortHelp();
const char* UsageExamples();

// Why the driver could not open the port it was given (a name as
// DriverPortName made it), as far as the tool can tell from outside: it does
// not exist, is busy, is not a serial port, or refused the settings.
std::string DescribePortProblem(const std::string& driverPortName);

// Whether the device behind a port name (as DriverPortName made it) is
// still there: false once a USB adapter is unplugged or a pseudo-terminal's
// master has closed. A name the system cannot look up counts as there.
bool PortExists(const std::string& driverPortName);

// Whether standard output is a terminal that can show the live table.
bool StdoutIsTerminal();

// From now on Ctrl-C (and SIGTERM on Linux) sets the flag instead of ending
// the process, so that a poll ends after the transaction in progress.
void CatchStopRequests();
const std::atomic<bool>& StopRequested();

// Sets a variable of this process's environment, which the driver reads.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace mokta
