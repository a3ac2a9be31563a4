// Gate address parser: checks the address string of a gate and turns it into
// the GateAddress that the host keeps with the gate.
//
// Accepted forms (I instrument digits, P parameter digits, h a hex digit):
//   IIPPP        whole value            IIPPPh       bit h of the value
//   IIPPP.       format code            IIPPP* ...   the same, marked with '*'
//   IFG...       the channel's inter-frame gap, no line traffic
// Letters may be in either case. The host's string is never changed; a
// refusal is logged with its reason.
#pragma once

#include <cstdint>

#include "common/host_values.h"
#include "lorvant/records.h"

namespace lorvant {

// Longest address string accepted, in characters.
inline constexpr int kMaxAddressLength = 32;

// The common parser. Reads request->params as a GateParseRecord and writes its
// address. Returns 0 when the address is accepted, 1 when it is refused; on a
// refusal the fields written before the failing check keep their new values.
int32_t Parse(VpiRequest* request);

// Function code 3: a gate that holds one value. A bit gate must be digital,
// every other one analog; string gates are refused.
int32_t SingleAddressParser(VpiRequest* request);

// Function code 4: a block of blockSize consecutive parameters from pno on,
// blockSize at least 2 and the last parameter at most 126; no bit addresses.
int32_t BlockAddressParser(VpiRequest* request);

}  // namespace lorvant
