// What the read and write transactions share inside this folder: one read of
// parameters into a destination, with the transaction's state in its own
// variables; the host's records are written only where the host is meant to
// see a result.
#pragma once

#include <cstdint>
#include <span>

#include "lorvant/records.h"

namespace lorvant {

// What a read asks for: count consecutive parameters from pno on, of the
// given format, or one bit of a single parameter; gateName names it in
// messages (never null).
struct ParameterRead {
  int32_t instrumentId;
  int32_t pno;
  int32_t count;  // 1..kMaxValueCount
  int32_t format;
  int32_t bitNumber;  // kNoBit, or a bit of a single parameter
  const char* gateName;
};

// How a read of parameters ended. The numbers of kBadReply and kNoReply are
// those its retry messages show.
enum class ReadOutcome : int32_t {
  kDone = 0,
  kBadReply = 1,  // a refused or bad block, a later block out of sequence, or EOT
  kNoReply = 2,   // the last attempt brought no byte at all
  kNotSent = 3,   // the request did not go out
};

// Reads the parameters: sends the request built in sendBuffer, takes the
// reply in blocks into reply, acknowledges every block but the last, asks
// again with NAK (or from the start after SOH) with one budget of three failed
// attempts. Values go to destination: a single parameter's to its second
// word, a block's from its first word on.
ReadOutcome ReadParameters(const ChannelContext& channel, const ParameterRead& read,
                           std::span<uint16_t> destination, std::span<uint8_t> sendBuffer,
                           std::span<uint8_t> reply);

// The read a write makes first: the gate's parameter, whole, into the second
// word of its value buffer, with the reply left in the channel's replyBuffer.
// Logs a failure as SingleRead does. The host's result code.
int32_t ReadCurrentValue(ChannelContext& channel, const GateRecord& gate);

}  // namespace lorvant
