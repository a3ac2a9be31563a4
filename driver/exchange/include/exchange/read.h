// The read transaction: single gates and blocks of parameters.
//
// A read sends one request frame and takes the instrument's reply in blocks
// of at most eight data elements: every block but the last is acknowledged
// with ACK, a bad block is asked for again with NAK, and one budget of three
// failed attempts serves the whole transaction. Values go straight into the
// gate's value buffer. The IFG pseudo-gate is read without line traffic.
#pragma once

#include <cstdint>

#include "lorvant/records.h"

namespace lorvant {

// Most parameters one read can ask for, and most data elements in one block.
inline constexpr int32_t kMaxValueCount = 127;
inline constexpr int32_t kElementsPerBlock = 8;

// Function code 5. Reads one gate; logs and returns non-zero on failure.
int32_t SingleRead(VpiRequest* request);

// Function code 6. Waits half the channel's gap, then reads a block of
// consecutive parameters; logs and returns non-zero on failure.
int32_t BlockRead(VpiRequest* request);

// The engine of both: 0 success; 1 port closed, or the transaction failed
// with a refused or bad reply; 2 the request was not sent, the gate record is
// unusable, or the last attempt brought no reply; for the IFG pseudo-gate the
// code of the host's conversion function. Of the gate's record only the
// value buffer is written.
int32_t DoRead(VpiRequest* request);

}  // namespace lorvant
