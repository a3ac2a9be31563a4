// The table in force; see syscalls.h.

#include "syscalls.h"

#include "trace.h"

namespace lorvant::serial {
namespace {

// Process-wide: the table every channel's calls go through. Set only by
// tests and by the trace's set-up, while no request runs, so unguarded.
const Syscalls* current = nullptr;

}  // namespace

const Syscalls& Sys() {
  if (current != nullptr) {
    return *current;
  }
  // Chosen once, at the first call: the platform's table, traced on request.
  static const Syscalls& initial = InitialSyscalls();
  return initial;
}

void SetSyscalls(const Syscalls* table) {
  current = table;
}

}  // namespace lorvant::serial
