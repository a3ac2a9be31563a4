// The link layer: one master/slave exchange on the serial line.
//
// The driver is the master. It sends a frame with the transmitter switched by
// RTS, paced by the channel's inter-frame gap, and reads the instrument's
// reply byte by byte, classified by its first byte. The layer knows of a reply
// only that first byte and the end character its caller names; the caller
// checks the block check character. Every message goes to err at level 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lorvant/records.h"
#include "platform/win32_api.h"

namespace lorvant::link {

// Control characters of the protocol. Every other byte of a frame has bit 7 set.
inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kEnq = 0x05;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kEtb = 0x17;

// The end character of a reply that should be a lone ACK (the reply to a write).
inline constexpr uint8_t kNoEndCharacter = 0x00;

// Results of Send and Receive, this layer's own.
enum class Result : int {
  kOk = 0,
  kRefused = 1,  // Receive: refused first byte, block not ended
  kFailed = 2,   // Send: not sent; Receive: no reply at all
};
inline constexpr Result kLinkOk = Result::kOk;
inline constexpr Result kLinkRefused = Result::kRefused;
inline constexpr Result kLinkFailed = Result::kFailed;

// How long RTS stays up after the output queue was found empty, in ms: at
// least this, and at least the frame's own time on the line and one
// character more, since an empty queue means only that the bytes went to the
// UART's FIFO or the USB adapter.
inline constexpr DWORD kRtsHoldMs = 15;

// The time that count characters take on a line with the given settings, in
// ms rounded up: a start bit, the data bits (the low byte of dataBits; 8
// when it is not 5 to 8), a parity bit unless the parity is none, and 1, 1.5
// or 2 stop bits. 0 for a baud rate of 0.
constexpr DWORD WireTimeMs(std::size_t count, const LineSettings& line) {
  if (line.baudRate == 0) {
    return 0;
  }
  const unsigned dataBits = line.dataBits & 0xFFu;
  const unsigned parity = line.parity & 0xFFu;
  const unsigned stopBits = line.stopBits & 0xFFu;
  // Counted in half bits, for 1.5 stop bits.
  const unsigned halfBits =
      (2 * (1 + (dataBits >= 5 && dataBits <= 8 ? dataBits : 8) + (parity != 0 ? 1 : 0))) +
      (stopBits == 0 ? 2 : (stopBits == 1 ? 3 : 4));
  const uint64_t halfBitMs = uint64_t{count} * halfBits * 1000;
  const uint64_t perMs = uint64_t{2} * line.baudRate;
  return static_cast<DWORD>((halfBitMs + perMs - 1) / perMs);
}

// How long Send holds RTS after the output queue was found empty.
constexpr DWORD RtsHoldMs(std::size_t frameSize, const LineSettings& line) {
  const DWORD wire = WireTimeMs(frameSize + 1, line);
  return wire > kRtsHoldMs ? wire : kRtsHoldMs;
}

// The margin every write of the serial port functions has over its bytes'
// time on the line, in ms; the drain of the output queue is given the same.
inline constexpr DWORD kDrainMarginMs = 1000;

// How long Send waits for the output queue to empty after the write, in ms
// on the serial functions' clock: the frame's time on the line and the margin
// every write has. A queue still not empty by then (output flow control held off,
// a stuck device driver) fails the frame.
constexpr DWORD DrainLimitMs(std::size_t frameSize, const LineSettings& line) {
  return WireTimeMs(frameSize, line) + kDrainMarginMs;
}

// The block check character of a range: the XOR of its bytes with bit 7 set.
// An empty range gives 0x80.
constexpr uint8_t ComputeBcc(std::span<const uint8_t> range) {
  uint8_t bcc = 0;
  for (const uint8_t byte : range) {
    bcc ^= byte;
  }
  return static_cast<uint8_t>(bcc | 0x80u);
}

// Sends one frame: waits the channel's gap (unless it is 0), raises RTS,
// discards stale input, writes, waits until the output queue is empty (at
// most DrainLimitMs) and RtsHoldMs more, drops RTS. RTS is dropped whatever
// happened in between. 0 the whole frame was written; 2 the write failed or
// was short, or the output queue did not empty in time.
[[nodiscard]] Result Send(std::span<const uint8_t> frame, const ChannelContext& channel);

// Reads one reply into buffer, from its first byte on. A lone ACK is accepted
// (length 1). A reply starting with STX is read byte by byte through
// endCharacter and the one byte after it, its BCC (length: STX through BCC,
// counted even when the BCC did not come). Every other first byte is refused
// and nothing more is read. A block that would not fit the buffer is refused
// as soon as the buffer is full. 0 accepted; 1 refused or not ended; 2 no byte
// at all. length is set only with 0.
[[nodiscard]] Result Receive(std::span<uint8_t> buffer, uint16_t* length, HANDLE port,
                             uint8_t endCharacter);

// Waits at least gapMs milliseconds, measured from the call on the serial
// functions' clock; a sleep that comes back early is logged and followed by another.
void WaitIFG(uint16_t gapMs);
// The same for the channel's own gap.
void WaitIFG(const ChannelContext& channel);

// A stopwatch in seconds on the serial functions' clock.
double StartStopwatch(double* start);
double ReadStopwatch(double start);

}  // namespace lorvant::link
