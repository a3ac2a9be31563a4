// The write transaction: read the parameter, merge the gate's value into its
// data element, send the write frame and wait for ACK.

#include "exchange/write.h"

#include <algorithm>
#include <cstddef>

#include "common/log.h"
#include "common/results.h"
#include "element.h"
#include "gate.h"
#include "link/link.h"
#include "lorvant/messages.h"
#include "transaction.h"

namespace lorvant {
namespace {

// Attempts per write, each with the same frame.
constexpr int kAttempts = 3;

// The write frame's places: the read reply's STX, data element and ETX are
// copied in after the instrument's identifier, which goes out twice.
constexpr std::size_t kCopiedFrom = 3;
constexpr std::size_t kCopiedLength = 6;  // STX, the data element, ETX
constexpr std::size_t kElementAt = 4;
constexpr std::size_t kBccAt = 9;

// A gate the write serves: one value, a bit a 16-bit value has.
bool GateIsWritable(const GateRecord& gate) {
  if (gate.valueCount != 1) {
    err(kLogDetail, "MOKTA> BuildWrite() Illegal value count %d for gate '%s'",
        static_cast<int>(gate.valueCount), NameOf(gate));
    return false;
  }
  if (!BitNumberIsValid(gate.address.bitNumber)) {
    err(kLogDetail, "MOKTA> BuildWrite() Illegal bit number %d for gate '%s'",
        static_cast<int>(gate.address.bitNumber), NameOf(gate));
    return false;
  }
  return true;
}

// The value to write: the second word of the value buffer.
uint16_t& ValueWord(const GateRecord& gate) {
  return std::span(gate.valueBuffer, 2)[1];
}

// Reads the gate's parameter and builds the write frame into frame (at least
// kWriteFrameLength bytes). 0 built; 1 refused (the read failed, or the value
// or gate cannot be written). The value word holds what the read stored.
int32_t BuildWrite(ChannelContext& channel, const GateRecord& gate, std::span<uint8_t> frame) {
  if (!GateIsWritable(gate)) {
    return kResultRefused;
  }
  const uint16_t value = ValueWord(gate);  // before the read stores over it
  if (ReadCurrentValue(channel, gate) != kResultOk) {
    err(kLogDetail, LORVANT_LOG_WRITE_READ_FAILED);
    return kResultRefused;
  }

  const auto instrument = static_cast<uint8_t>(gate.address.instrumentId | 0x80);
  frame[0] = link::kEot;
  frame[1] = instrument;
  frame[2] = instrument;
  std::copy_n(std::begin(channel.replyBuffer), kCopiedLength, frame.subspan(kCopiedFrom).begin());

  int32_t result = kResultOk;
  const element::MutableBytes e = frame.subspan(kElementAt).first<element::kSize>();
  if ((gate.address.format & kFormatCode) != 0) {
    if (value > element::kMaxFormatCode) {
      err(kLogDetail, "MOKTA> BuildWrite() Illegal format %d", static_cast<int>(value));
      result = kResultRefused;
    } else {
      element::MergeFormatCode(e, value);
    }
  } else if (gate.address.bitNumber == kNoBit) {
    element::MergeValue(e, value);
  } else {
    element::MergeBit(e, gate.address.bitNumber, value != 0);
  }
  frame[kBccAt] = link::ComputeBcc(frame.subspan(kElementAt, kBccAt - kElementAt));
  return result;
}

// How one attempt of a write ended, as the host is told.
int32_t AttemptResult(link::Result result) {
  return result == link::Result::kRefused ? kResultRefused : kResultNoOperation;
}

}  // namespace

int32_t DoWrite(VpiRequest* request) {
  if (request->context == nullptr || request->params == nullptr) {
    return kResultNoOperation;
  }
  ChannelContext& channel = *request->context;
  const GateRecord& gate = *static_cast<const GateRecord*>(request->params);
  if (channel.portHandle == nullptr) {
    return kResultRefused;  // the port is closed
  }
  if (gate.valueBuffer == nullptr) {
    err(kLogDetail, "MOKTA> DoWrite() No value buffer for gate '%s'", NameOf(gate));
    return kResultRefused;
  }
  if (gate.address.format == kFormatIfg) {
    const uint16_t gap = ValueWord(gate);
    if (gap < kIfgLimit) {
      channel.ifg = gap;
    }
    return kResultOk;
  }

  const int32_t built = BuildWrite(channel, gate, channel.sendBuffer);
  if (built != kResultOk) {
    return built;
  }
  const std::span<const uint8_t> frame = std::span(channel.sendBuffer).first(kWriteFrameLength);
  const std::span<uint8_t> reply(channel.replyBuffer);
  int32_t result = kResultOk;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const link::Result sent = link::Send(frame, channel);
    if (sent != link::Result::kOk) {
      result = AttemptResult(sent);
      err(kLogDetail, LORVANT_LOG_WRITE_SEND_FAILED, attempt);
      continue;
    }
    uint16_t got = 0;
    const link::Result received =
        link::Receive(reply, &got, channel.portHandle, link::kNoEndCharacter);
    if (received != link::Result::kOk) {
      result = AttemptResult(received);
      err(kLogDetail, LORVANT_LOG_WRITE_REPLY_FAILED, attempt);
    } else if (got > 1) {
      result = kResultRefused;
      err(kLogDetail, LORVANT_LOG_WRITE_WRONG_LENGTH, attempt);
    } else if (reply[0] != link::kAck) {
      result = kResultNoOperation;
      err(kLogDetail, LORVANT_LOG_WRITE_WRONG_COMMAND, attempt);
    } else {
      result = kResultOk;
      break;
    }
  }
  return result;
}

int32_t SingleWrite(VpiRequest* request) {
  const int32_t result = DoWrite(request);
  if (result != kResultOk) {
    err(kLogDetail, LORVANT_LOG_WRITE_RESULT, static_cast<int>(result),
        NameOf(static_cast<const GateRecord*>(request->params)));
  }
  return result;
}

int32_t BlockWrite(VpiRequest* /*request*/) {
  err(kLogDetail, "MOKTA> BlockWrite() illegal operation");
  return kResultRefused;
}

}  // namespace lorvant
