// The result codes that operations hand back to the host through VpiMain.
// Each layer below the operations has result codes of its own, of its own
// type; they are turned into these at the operation's edge.
#pragma once

#include <cstdint>

namespace lorvant {

// Each operation documents which of them it returns and for what.
inline constexpr int32_t kResultOk = 0;
// A closed port, a refused address or write, a transaction that failed with a
// refused or bad reply.
inline constexpr int32_t kResultRefused = 1;
// No operation for the code; a request not sent, no reply, an unusable record.
inline constexpr int32_t kResultNoOperation = 2;

}  // namespace lorvant
