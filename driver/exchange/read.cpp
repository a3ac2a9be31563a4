// The read transaction: the request frame, the reply blocks with their ACK
// and NAK, the checks of each block and the storing of its values.

#include "exchange/read.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "common/log.h"
#include "common/results.h"
#include "element.h"
#include "gate.h"
#include "link/link.h"
#include "lorvant/messages.h"
#include "transaction.h"

namespace lorvant {
namespace {

// Failed attempts one transaction may make, over all its blocks.
constexpr int kAttempts = 3;

// A block: STX, its data elements, the end character, the BCC.
constexpr int32_t kElementSize = element::kSize;
constexpr uint16_t kBlockOverhead = 3;
constexpr uint16_t kFullBlockLength = kBlockOverhead + (kElementSize * kElementsPerBlock);

constexpr std::array<uint8_t, 1> kAckFrame{link::kAck};
constexpr std::array<uint8_t, 1> kNakFrame{link::kNak};

// The length of the whole reply to a read of count values: every block but
// the last carries eight elements.
constexpr uint16_t ReplyLength(int32_t count) {
  const int32_t blocks = (count + kElementsPerBlock - 1) / kElementsPerBlock;
  return static_cast<uint16_t>((kBlockOverhead * blocks) + (kElementSize * count));
}
static_assert(ReplyLength(1) == 7 && ReplyLength(8) == 35 && ReplyLength(9) == 42);
static_assert(ReplyLength(127) == (15 * 35) + 31);

// The element at place k of a run of data elements.
element::Bytes ElementAt(std::span<const uint8_t> elements, std::size_t k) {
  return elements.subspan(k * element::kSize).first<element::kSize>();
}

// A gate whose record the read cannot serve safely: no buffer, a count the
// protocol cannot carry, a bit that a value does not have.
bool GateIsReadable(const GateRecord& gate) {
  if (gate.valueBuffer == nullptr) {
    err(kLogDetail, "MOKTA> DoRead() No value buffer for gate '%s'", NameOf(gate));
    return false;
  }
  if (gate.valueCount < 1 || gate.valueCount > kMaxValueCount) {
    err(kLogDetail, "MOKTA> DoRead() Illegal value count %d for gate '%s'",
        static_cast<int>(gate.valueCount), NameOf(gate));
    return false;
  }
  if (!BitNumberIsValid(gate.address.bitNumber)) {
    err(kLogDetail, "MOKTA> DoRead() Illegal bit number %d for gate '%s'",
        static_cast<int>(gate.address.bitNumber), NameOf(gate));
    return false;
  }
  return true;
}

int32_t ReadIfgGate(const ChannelContext& channel, const GateRecord& gate) {
  const auto code = static_cast<uint16_t>(
      Kyr5UnCook(0, gate.conversion, static_cast<double>(channel.ifg), gate.valueBuffer));
  if (code != 0) {
    err(kLogDetail, "MOKTA> DoRead() UnCook err. %d for gate %s", static_cast<int>(code),
        NameOf(gate));
  }
  return code;
}

// The read request for the parameters into frame (at least 6 bytes); its
// length: 5, or 6 when more than one value is asked for.
uint16_t BuildReadRequest(const ParameterRead& read, std::span<uint8_t> frame) {
  std::size_t n = 0;
  frame[n++] = link::kEot;
  frame[n++] = static_cast<uint8_t>(read.instrumentId | 0x80);
  frame[n++] = static_cast<uint8_t>(read.pno | 0x80);
  if (read.count > 1) {
    frame[n++] = static_cast<uint8_t>(read.count | 0x80);
  }
  frame[n] = link::ComputeBcc(frame.subspan(1, n - 1));
  ++n;
  frame[n++] = link::kEnq;
  return static_cast<uint16_t>(n);
}

// Checks one received block (reply: STX through BCC) against the expected
// length of block number block; endPno is the first parameter after the
// requested range. true accepted; false bad BCC or length. Parameter numbers
// out of sequence are logged, never refused here.
bool CheckReply(const ParameterRead& read, std::span<const uint8_t> reply, uint16_t expected,
                int block, uint16_t endPno) {
  const std::size_t length = reply.size();
  const std::span<const uint8_t> checked =
      length >= 2 ? reply.subspan(1, length - 2) : std::span<const uint8_t>{};
  const uint8_t computed = link::ComputeBcc(checked);
  const uint8_t received = reply.empty() ? 0 : reply.back();
  if (computed != received) {
    err(kLogDetail, "MOKTA> CheckReply() CC error (%02X <> %02X)", static_cast<unsigned>(computed),
        static_cast<unsigned>(received));
    return false;
  }
  if (length != expected) {
    err(kLogDetail, "MOKTA> CheckReply() Invalid response length %d (<> %d)",
        static_cast<int>(length), static_cast<int>(expected));
    return false;
  }

  // Parameter numbers as the frames carry them, bit 7 set.
  const std::span<const uint8_t> elements = reply.subspan(1, length - kBlockOverhead);
  const std::size_t count = elements.size() / element::kSize;
  const int firstExpected = (read.pno | 0x80) + (block * kElementsPerBlock);
  for (std::size_t i = 0; i < count; ++i) {
    const int place = (block * kElementsPerBlock) + static_cast<int>(i);
    const int got = ElementAt(elements, i)[element::kPno];
    const int wanted = firstExpected + static_cast<int>(i);
    if (got == wanted) {
      continue;
    }
    if (got > endPno + 128) {
      err(kLogOperator, "MOKTA> CheckReply() Overlapping spaces in list of PNO !! Block '%s'+%d",
          read.gateName, place);
      break;
    }
    err(kLogDetail, "MOKTA> CheckReply() Invalid response, different PNO (%d!=%d)", got, wanted);
    if (got > wanted) {
      err(kLogDetail, "MOKTA> CheckReply() Check for overlapping spaces in PNO list '%s'",
          read.gateName);
    }
  }
  return true;
}

// Stores the data elements of block number block, which start at elements,
// in words: the block's share of the destination. true stored (also when
// values were passed over); false the block is refused: a single gate's or
// a bit's reply names another parameter, a number goes back, or a later
// block does not carry its parameters in sequence.
bool StoreData(const ParameterRead& read, std::span<const uint8_t> elements, int block,
               std::span<uint16_t> words) {
  const std::size_t count = std::min(words.size(), elements.size() / kElementSize);
  if (count < 1) {
    return true;
  }
  // A single gate's reply, and a bit's, must carry the parameter asked for:
  // a block of another one (a late answer to an earlier request) is refused
  // and asked again, never taken for this parameter's value or, by a write,
  // as the element to change.
  const int first = static_cast<uint16_t>(read.pno + (block * kElementsPerBlock));
  if (read.count == 1 || read.bitNumber != kNoBit) {
    const int named = element::Pno(ElementAt(elements, 0));
    if (named != first) {
      err(kLogDetail, "MOKTA> StoreData() Reply names PNO %d, not %d ('%s')", named, first,
          read.gateName);
      return false;
    }
  }
  if (read.bitNumber != kNoBit) {
    words[0] = element::Bit(ElementAt(elements, 0), read.bitNumber);
    return true;
  }

  // Whole values and format codes, placed by the parameter each element
  // names: a format code lands in the word of its own parameter as a value
  // does, also when the reply skips or swaps one.
  const bool formatCodes = (read.format & kFormatCode) != 0;
  std::size_t k = 0;  // the element
  std::size_t i = 0;  // the word
  while (i < count) {
    const element::Bytes e = ElementAt(elements, k);
    const int offset = element::Pno(e) - first;
    if (std::cmp_not_equal(offset, i)) {
      err(kLogDetail, "MOKTA> StoreData() Different PNO (%d!=%d)", element::Pno(e),
          first + static_cast<int>(i));
      if (block > 0) {
        err(kLogOperator, "MOKTA> StoreData() Lower the length of theblock '%s'!!", read.gateName);
        return false;
      }
      // A number behind the word it would fill (repeated, two elements
      // swapped, or a block that starts before the parameters asked for) is
      // no gap in the instrument's list but a garbled or stale block:
      // refused, so that a NAK brings it again, rather than leave words
      // unstored and report them read.
      if (std::cmp_less(offset, i)) {
        err(kLogDetail, "MOKTA> StoreData() PNO %d out of order in block '%s'", element::Pno(e),
            read.gateName);
        return false;
      }
      // In the first block the words passed over keep what they held, and a
      // number beyond the block ends storing.
      if (std::cmp_greater_equal(offset, count)) {
        return true;
      }
      i = static_cast<std::size_t>(offset);
    }
    words[i] = formatCodes ? element::FormatCode(e) : element::Value(e);
    ++i;
    ++k;
  }
  return true;
}

// The words of the destination that block number block of a read of count
// values fills: a single value is the second word of its gate's buffer.
std::span<uint16_t> BlockWords(std::span<uint16_t> destination, int32_t count, int block,
                               std::size_t blockCount) {
  if (count == 1) {
    return destination.subspan(1, 1);
  }
  const std::size_t first = static_cast<std::size_t>(block) * kElementsPerBlock;
  return destination.subspan(first, std::min(blockCount, destination.size() - first));
}

// A block's outcome as the link layer reported it.
ReadOutcome FromLink(link::Result result) {
  switch (result) {
    case link::Result::kOk:
      return ReadOutcome::kDone;
    case link::Result::kRefused:
      return ReadOutcome::kBadReply;
    case link::Result::kFailed:
      return ReadOutcome::kNoReply;
  }
  return ReadOutcome::kNoReply;
}

// What the read of a gate hands the host.
int32_t ToHostResult(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::kDone:
      return kResultOk;
    case ReadOutcome::kBadReply:
      return kResultRefused;
    case ReadOutcome::kNoReply:
    case ReadOutcome::kNotSent:
      return kResultNoOperation;
  }
  return kResultNoOperation;
}

ParameterRead ReadOf(const GateRecord& gate) {
  return ParameterRead{gate.address.instrumentId, gate.address.pno,       gate.valueCount,
                       gate.address.format,       gate.address.bitNumber, NameOf(gate)};
}

}  // namespace

ReadOutcome ReadParameters(const ChannelContext& channel, const ParameterRead& read,
                           std::span<uint16_t> destination, std::span<uint8_t> sendBuffer,
                           std::span<uint8_t> reply) {
  const std::span<const uint8_t> frame = sendBuffer.first(BuildReadRequest(read, sendBuffer));
  if (link::Send(frame, channel) != link::Result::kOk) {
    err(kLogDetail, "MOKTA> DoRead() Send request error");
    return ReadOutcome::kNotSent;
  }

  const uint16_t total = ReplyLength(read.count);
  const uint16_t firstLength = std::min(total, kFullBlockLength);
  const auto endPno = static_cast<uint16_t>(read.pno + read.count);
  uint16_t remaining = total;
  uint16_t expected = firstLength;
  int block = 0;
  // An accepted block costs no attempt: the budget counts failures only.
  int failures = 0;
  ReadOutcome outcome = ReadOutcome::kDone;
  for (;;) {
    const bool last = expected == remaining;
    uint16_t length = 0;
    outcome =
        FromLink(link::Receive(reply, &length, channel.portHandle, last ? link::kEtx : link::kEtb));
    const bool silent = outcome == ReadOutcome::kNoReply;
    if (outcome == ReadOutcome::kDone &&
        !CheckReply(read, reply.first(length), expected, block, endPno)) {
      outcome = ReadOutcome::kBadReply;
    }
    if (outcome == ReadOutcome::kDone) {
      const std::span<uint16_t> words = BlockWords(
          destination, read.count, block, static_cast<std::size_t>(expected / kElementSize));
      if (!StoreData(read, reply.subspan(1, length - 1), block, words)) {
        outcome = ReadOutcome::kBadReply;
      }
    }

    if (outcome == ReadOutcome::kDone) {
      if (last) {
        break;  // the last block is not acknowledged
      }
      ++block;
      // An ACK that did not go out shows as the next block not coming,
      // which the next Receive counts as a failed attempt.
      static_cast<void>(link::Send(kAckFrame, channel));
      remaining -= kFullBlockLength;
      expected = std::min(remaining, kFullBlockLength);
      continue;
    }

    ++failures;
    err(kLogDetail, LORVANT_LOG_READ_ATTEMPT_FAILED, static_cast<int>(outcome), read.gateName,
        failures);
    // An instrument that stayed silent is asked again with NAK, whatever an
    // earlier reply left in the buffer.
    const uint8_t start = silent ? link::kNak : reply[0];
    if (start == link::kEot) {
      err(kLogDetail, LORVANT_LOG_NO_PARAMETER);
      break;
    }
    if (start == link::kSoh) {
      if (channel.ifg != 0) {
        link::WaitIFG(channel);
      }
      expected = firstLength;
      remaining = total;
      block = 0;
      // A request or NAK that did not go out shows as no answer, which
      // the next Receive counts as a failed attempt (Send logged it).
      static_cast<void>(link::Send(frame, channel));
    } else {
      static_cast<void>(link::Send(kNakFrame, channel));
    }
    if (failures >= kAttempts) {
      break;
    }
  }
  return outcome;
}

int32_t ReadCurrentValue(ChannelContext& channel, const GateRecord& gate) {
  ParameterRead read = ReadOf(gate);
  read.count = 1;
  read.bitNumber = kNoBit;  // the whole value, whatever bit the gate holds
  const int32_t result = ToHostResult(ReadParameters(channel, read, std::span(gate.valueBuffer, 2),
                                                     channel.sendBuffer, channel.replyBuffer));
  if (result != kResultOk) {
    err(kLogDetail, LORVANT_LOG_READ_RESULT, static_cast<int>(result), NameOf(gate));
  }
  return result;
}

int32_t DoRead(VpiRequest* request) {
  if (request->context == nullptr || request->params == nullptr) {
    return kResultNoOperation;
  }
  ChannelContext& channel = *request->context;
  const GateRecord& gate = *static_cast<const GateRecord*>(request->params);
  if (channel.portHandle == nullptr) {
    return kResultRefused;  // the port is closed
  }
  if (gate.address.format == kFormatIfg) {
    return ReadIfgGate(channel, gate);
  }
  if (!GateIsReadable(gate)) {
    return kResultNoOperation;
  }
  // A single gate's buffer holds two words, its value in the second.
  const auto words = static_cast<std::size_t>(gate.valueCount == 1 ? 2 : gate.valueCount);
  return ToHostResult(ReadParameters(channel, ReadOf(gate), std::span(gate.valueBuffer, words),
                                     channel.sendBuffer, channel.replyBuffer));
}

int32_t SingleRead(VpiRequest* request) {
  const int32_t result = DoRead(request);
  if (result != kResultOk) {
    err(kLogDetail, LORVANT_LOG_READ_RESULT, static_cast<int>(result),
        NameOf(static_cast<const GateRecord*>(request->params)));
  }
  return result;
}

int32_t BlockRead(VpiRequest* request) {
  if (request->context != nullptr && request->context->ifg != 0) {
    link::WaitIFG(static_cast<uint16_t>(request->context->ifg >> 1));
  }
  const int32_t result = DoRead(request);
  if (result != kResultOk) {
    err(kLogDetail, "MOKTA> BlockRead(), ret val is %d for gate '%s'", static_cast<int>(result),
        NameOf(static_cast<const GateRecord*>(request->params)));
  }
  return result;
}

}  // namespace lorvant
