// The host tool's exit codes. Scripts rely on them; the help and docs/mokta.md
// list them.
// When several gates end differently, the tool exits with the highest code
// among them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace mokta {

enum ExitCode : int {
  kExitOk = 0,
  kExitDriver = 1,
  kExitUsage = 2,
  kExitRefused = 3,
  kExitPort = 4,
  kExitNoReply = 5,
  kExitProtocol = 6,
  kExitNoParameter = 7,
  kExitInternal = 8,
  kExitBroker = 9,
  kExitInterrupted = 130,
};

// What each exit code means, as the help lists it; "" for a number that is
// no exit code of the tool. This is the one place a code's meaning is kept:
// the help's table is made from it, and scripts/check-docs.py holds the
// documents' tables to the help. The compiler's -Wswitch makes a new code
// without a meaning an error.
constexpr std::string_view ExitCodeMeaning(int code) {
  switch (static_cast<ExitCode>(code)) {
    case kExitOk:
      return "every request succeeded";
    case kExitDriver:
      return "the driver library could not be loaded";
    case kExitUsage:
      return "bad command line, value or configuration file (nothing was sent)";
    case kExitRefused:
      return "the driver refused a gate address";
    case kExitPort:
      return "the port could not be opened (missing, busy, settings refused) or was lost";
    case kExitNoReply:
      return "an instrument did not answer (scan: no id answered)";
    case kExitProtocol:
      return "an answer came but the transaction failed (or decode found a bad frame)";
    case kExitNoParameter:
      return "the instrument has no such parameter (it answered EOT)";
    case kExitInternal:
      return "the tool itself failed (out of memory, no thread); the reason is printed";
    case kExitBroker:
      return "gateway: the broker refused it (TLS, user name or password) before it ever connected";
    case kExitInterrupted:
      return "read, write or scan interrupted by Ctrl-C (a poll stopped by Ctrl-C ends as it went)";
  }
  return "";
}

// Exit codes are what a shell sees of a process: 0 to 255.
constexpr int kExitCodeLimit = 256;

// The help's table of exit codes, one line per code in ascending order.
std::string ExitCodeTable();

// The exit code for an exception that ends the tool: the code of its cause.
// Refusals are returned as codes, never thrown, so what arrives here comes
// from a library: a path the user named that the file system refused is a
// usage error; anything else (no memory, no thread) is the tool's own failure,
// never "the driver could not be loaded".
ExitCode ExitCodeFor(const std::exception& error);

}  // namespace mokta
