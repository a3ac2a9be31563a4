// The link layer: sending under RTS, receiving and classifying a reply, and
// pacing frames by the inter-frame gap.

#include "link/link.h"

#include <algorithm>
#include <cstddef>

#include "common/log.h"
#include "lorvant/messages.h"
#include "serial/serial.h"

namespace lorvant::link {
namespace {

static_assert(kDrainMarginMs == serial::kWriteMarginMs, "a drain is given what a write is");

// The drain poll sleeps this long between two looks at the output queue.
constexpr DWORD kDrainPollMs = 1;

// Stopwatch readings are seconds; the gap is compared in milliseconds
// measured a little generously, so that a clock that ticks exactly the gap
// never counts as short.
constexpr double kSecondsPerMs = 0.001;
constexpr double kMeasuredMsPerSecond = 1001.0;

// Longest reply a length can count.
constexpr std::size_t kMaxReplyLength = 0xFFFF;

// Raises or drops RTS; a device without modem lines (the null device, a
// pseudo-terminal) refuses, and the frame goes out all the same.
void SetRts(HANDLE port, bool on) {
  if (serial::ComSetRts(port, on) != serial::ComResult::kOk) {
    err(kLogDetail, LORVANT_LOG_RTS_FAILED);
  }
}

// How a wait for the output queue ended.
enum class Drain {
  Empty,      // the queue was seen empty: one poll sleep is still owed
  Unknown,    // the device cannot tell its queue: its write is taken as done
  NotDrained  // still not empty after the limit
};

// Discards what is left of a frame in the output queue once the drain has
// given up on it. Left there, its bytes go out whenever the device lets them
// (output flow control released), after RTS has dropped or on top of the
// next frame. It is done at once, while RTS is still up: the bytes that leave
// the device meanwhile (those already past its queue) go out under RTS and
// the usual hold, and none of the frame is left to follow the drop.
void DiscardOutput(HANDLE port, int waitedMs) {
  if (serial::ComDiscardOutput(port) == serial::ComResult::kOk) {
    err(kLogDetail, "MOKTA> Send() output queue discarded after %d ms", waitedMs);
  } else {
    err(kLogDetail, "MOKTA> Send() PurgeComm() failed");
  }
}

// Waits until the device's output queue is empty, at most limitMs on the
// serial functions' clock, looking at it every poll. The poll sleep after
// the look that finds the queue empty is left to the caller, which sleeps
// it together with the RTS hold: one sleep then wakes late once, not twice.
Drain DrainOutput(HANDLE port, DWORD limitMs) {
  int64_t start = serial::ComClockMs();
  for (;;) {
    DWORD pending = 0;
    if (serial::ComOutputPending(port, &pending) != serial::ComResult::kOk) {
      err(kLogDetail, LORVANT_LOG_PORT_STATE_FAILED);
      return Drain::Unknown;
    }
    if (pending == 0) {
      return Drain::Empty;
    }
    serial::ComSleep(kDrainPollMs);
    const int64_t now = serial::ComClockMs();
    if (now < start) {
      start = now;  // a clock set back says nothing of the time waited: measure from here
    } else if (now - start >= limitMs) {
      const auto waited = static_cast<int>(now - start);
      err(kLogDetail, "MOKTA> Send() output queue did not drain in %d ms", waited);
      DiscardOutput(port, waited);
      return Drain::NotDrained;
    }
  }
}

// Reads one byte into the given place of the buffer.
bool ReadByte(HANDLE port, std::span<uint8_t> buffer, std::size_t index) {
  return serial::ComRead(port, buffer.subspan(index, 1), nullptr) == serial::ComResult::kOk;
}

// Reads the rest of a block whose STX stands in buffer[0]: byte by byte until
// endCharacter, then its BCC. Every byte read needs a place in the buffer; a
// block that does not fit is refused once the buffer is full.
Result ReceiveBlock(std::span<uint8_t> buffer, uint16_t* length, HANDLE port,
                    uint8_t endCharacter) {
  for (std::size_t last = 0; last + 1 < buffer.size(); ++last) {  // last: the last byte stored
    if (buffer[last] == endCharacter) {
      // The BCC position counts even when its byte does not come: the
      // caller's check of the BCC then finds what the position holds.
      ReadByte(port, buffer, last + 1);
      *length = static_cast<uint16_t>(last + 2);
      return kLinkOk;
    }
    if (!ReadByte(port, buffer, last + 1)) {
      break;
    }
  }
  err(kLogDetail, "MOKTA> Receive() Reply not ended with %02x",
      static_cast<unsigned>(endCharacter));
  return kLinkRefused;
}

}  // namespace

Result Send(std::span<const uint8_t> frame, const ChannelContext& channel) {
  HANDLE port = channel.portHandle;
  if (channel.ifg != 0) {
    WaitIFG(channel);
  }
  const LineSettings& line = channel.portSettings.lineSettings;
  SetRts(port, true);
  if (serial::ComPurgeInput(port) == serial::ComResult::kStillArriving) {
    err(kLogDetail, "MOKTA> Send() ComPurgeInput() input still arriving after %u ms",
        static_cast<unsigned>(serial::kPurgeLimitMs));
  }
  DWORD written = 0;
  const serial::ComResult wrote = serial::ComWrite(port, frame, &written);
  const Drain drain = DrainOutput(port, DrainLimitMs(frame.size(), line));
  // RTS stays up for the hold after the queue is empty, and the poll sleep
  // that follows the look finding it so; after a failed look or a queue that
  // never drained (and has been discarded), for the hold alone, as before.
  const DWORD owedPoll = drain == Drain::Empty ? kDrainPollMs : 0;
  serial::ComSleep(owedPoll + RtsHoldMs(frame.size(), line));
  SetRts(port, false);
  if (wrote == serial::ComResult::kOk && written == frame.size() && drain != Drain::NotDrained) {
    return kLinkOk;
  }
  err(kLogDetail, LORVANT_LOG_SEND_FAILED);
  return kLinkFailed;
}

Result Receive(std::span<uint8_t> buffer, uint16_t* length, HANDLE port, uint8_t endCharacter) {
  buffer = buffer.first(std::min(buffer.size(), kMaxReplyLength));
  if (buffer.empty() || !ReadByte(port, buffer, 0)) {
    err(kLogDetail, LORVANT_LOG_NO_REPLY);
    return kLinkFailed;
  }
  switch (buffer[0]) {
    case kStx:
      return ReceiveBlock(buffer, length, port, endCharacter);
    case kAck:
      *length = 1;
      return kLinkOk;
    case kSoh:
      err(kLogDetail, "MOKTA> Receive() Plc sent SOH");
      return kLinkRefused;
    case kEot:
      err(kLogDetail, "MOKTA> Receive() EOT Replied");
      return kLinkRefused;
    case kNak:
      err(kLogDetail, LORVANT_LOG_REPLY_NAK);
      return kLinkRefused;
    default:
      err(kLogDetail, "MOKTA> Receive() Unknown start of reply (hex. %02X)",
          static_cast<unsigned>(buffer[0]));
      return kLinkRefused;
  }
}

double StartStopwatch(double* start) {
  *start = static_cast<double>(serial::ComClockMs()) * kSecondsPerMs;
  return *start;
}

double ReadStopwatch(double start) {
  return (static_cast<double>(serial::ComClockMs()) * kSecondsPerMs) - start;
}

void WaitIFG(uint16_t gapMs) {
  double start = 0.0;
  StartStopwatch(&start);
  for (;;) {
    serial::ComSleep(gapMs);
    // Held wide: a gap near the top of its 16 bits measures above 65535 ms.
    const auto measured = static_cast<int64_t>(ReadStopwatch(start) * kMeasuredMsPerSecond);
    if (measured >= gapMs) {
      return;
    }
    if (measured < 0) {
      // The clock went back (a clock that wraps or is set back does): what
      // it shows says nothing of the time slept. Measure from here on.
      StartStopwatch(&start);
      continue;
    }
    err(kLogDetail, "MOKTA> IFG failed (%dms < %dms)", static_cast<int>(measured),
        static_cast<int>(gapMs));
  }
}

void WaitIFG(const ChannelContext& channel) {
  WaitIFG(channel.ifg);
}

}  // namespace lorvant::link
