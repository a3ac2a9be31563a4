// The host tool's exit codes. Scripts rely on them; docs/mokta.md lists them.
// When several gates end differently, the tool exits with the highest code
// among them.
#pragma once

#include <exception>

namespace mokta {

enum ExitCode : int {
  kExitOk = 0,
  kExitDriver = 1,       // the driver library could not be loaded
  kExitUsage = 2,        // bad command line or configuration file
  kExitRefused = 3,      // the driver refused a gate address
  kExitPort = 4,         // the port could not be opened
  kExitNoReply = 5,      // an instrument did not answer
  kExitProtocol = 6,     // an answer came but the transaction failed
  kExitNoParameter = 7,  // the instrument has no such parameter (it answered EOT)
  kExitInternal = 8,     // the tool itself failed (out of memory, no thread); the reason is printed
  kExitBroker = 9,       // gateway: the broker refused it (TLS, login) before it ever connected
  kExitInterrupted = 130,  // read, write or scan stopped by Ctrl-C (or SIGTERM), as shells count it
};

// The exit code for an exception that ends the tool: the code of its cause.
// Refusals are returned as codes, never thrown, so what arrives here comes
// from a library: a path the user named that the file system refused is a
// usage error; anything else (no memory, no thread) is the tool's own failure,
// never "the driver could not be loaded".
ExitCode ExitCodeFor(const std::exception& error);

}  // namespace mokta
