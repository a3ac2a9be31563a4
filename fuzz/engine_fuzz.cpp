// Fuzzes the simulator's protocol engine on the built-in plant with what a
// master may send: read requests, ACK, NAK, write frames that change values,
// and anything else, in pieces that arrive at times moving forward.
//
// Input: one byte of options (bit 0: faults on the answers, at a rate and
// seed taken from the other bits), then pieces, each a byte of length, a
// byte of time step (its square in milliseconds) and that many bytes.
//
// Whatever arrives, the engine must answer with exactly the bytes of its tx
// events; without faults every answer must be a well-formed reply block, EOT,
// ACK or NAK, a read's reply must hold the parameters asked for in order, and
// a write answered with ACK must leave the value and format code stored.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mokta/sim/engine.h"
#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"
#include "mokta/wire.h"

namespace {

namespace sim = mokta::sim;
namespace wire = mokta::wire;

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

using Bytes = std::vector<uint8_t>;

// A read reply: blocks of at most eight elements, each with its one format
// code and bit 7 on every byte, the right BCC, pno on from first.
void CheckBlock(const Bytes& block, int& nextPno) {
  const wire::Description description = wire::Describe(block);
  Require(description.kind == wire::FrameKind::ReplyBlock && description.bccOk);
  const std::size_t data = block.size() - 3;
  Require(data % 4 == 0 && data >= 4 && data / 4 <= wire::kElementsPerBlock);
  for (std::size_t at = 1; at < block.size() - 2; at += 4) {
    const wire::Element element = wire::DecodeElement(std::span(block).subspan(at, 4));
    Require(element.pno == nextPno++);
    Require(wire::FormatCodeOf(element.formatField).has_value());
    for (std::size_t i = at; i < at + 4; ++i) {
      Require(wire::HasHighBit(block[i]));
    }
  }
}

// Where a reply in progress stands: the pno its next block starts at, and the
// first pno of the block sent last (a NAK has it sent again).
struct Reading {
  int nextPno = 0;
  int lastBlockPno = 0;
};

// The checks of one Receive's output. Adds the writes acknowledged, by
// (address byte, pno), the last one of each.
void CheckOutput(const sim::Output& out, bool faults,
                 std::map<std::pair<uint8_t, int>, wire::Element>& written,
                 std::optional<Reading>& reading) {
  Bytes sent;
  const wire::Element* pendingWrite = nullptr;
  uint8_t pendingAddress = 0;
  wire::Element element;
  for (const sim::TraceEvent& event : out.events) {
    if (event.direction == sim::Direction::Rx) {
      Require(!event.bytes.empty());
      pendingWrite = nullptr;
      if (!event.note.empty()) {
        continue;
      }
      const Bytes& frame = event.bytes;
      const wire::Description description = wire::Describe(frame);
      if (description.kind == wire::FrameKind::ReadRequest) {
        Require(description.bccOk);
        reading = Reading{frame[2] & 0x7F, frame[2] & 0x7F};
      } else if (description.kind == wire::FrameKind::WriteFrame) {
        element = wire::DecodeElement(std::span(frame).subspan(4, 4));
        pendingWrite = &element;
        pendingAddress = frame[1];
      } else {
        // An ACK or NAK for a reply in progress.
        Require(description.kind == wire::FrameKind::Control);
        Require(frame[0] == wire::kAck || frame[0] == wire::kNak);
        if (frame[0] == wire::kNak && reading) {
          reading->nextPno = reading->lastBlockPno;
        }
      }
      continue;
    }
    sent.insert(sent.end(), event.bytes.begin(), event.bytes.end());
    if (faults) {
      continue;
    }
    Require(event.bytes.size() == 1 || event.note.empty());
    if (event.bytes.size() == 1) {
      const uint8_t answer = event.bytes[0];
      Require(answer == wire::kEot || answer == wire::kAck || answer == wire::kNak);
      if (answer == wire::kAck) {
        Require(pendingWrite != nullptr);
        written[{pendingAddress, pendingWrite->pno}] = *pendingWrite;
      }
      continue;
    }
    Require(reading.has_value());
    reading->lastBlockPno = reading->nextPno;
    CheckBlock(event.bytes, reading->nextPno);
  }
  Require(sent == out.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::span<const uint8_t> input(data, size);
  const bool faults = (input[0] & 1U) != 0;
  sim::FaultOptions options;
  if (faults) {
    options.rate = static_cast<double>((input[0] >> 1) & 7U) / 7.0;
    options.seed = input[0] >> 4;
  }
  // The plant, and the engine's view of it before any input, made once.
  static const sim::Plant kPlant = sim::DefaultPlant();
  static const sim::Plant kStart = sim::Engine(kPlant).Snapshot();
  sim::Engine engine(kPlant, options);
  const sim::Plant& start = kStart;

  std::map<std::pair<uint8_t, int>, wire::Element> written;
  std::optional<Reading> reading;
  sim::Seconds now{};
  std::size_t at = 1;
  while (at + 2 <= input.size()) {
    const std::size_t length = std::min<std::size_t>(input[at], input.size() - at - 2);
    const double step = input[at + 1];
    now += sim::Seconds(step * step / 1000.0);
    const sim::Output out = engine.Receive(input.subspan(at + 2, length), now);
    at += 2 + length;
    CheckOutput(out, faults, written, reading);
  }

  // Every write acknowledged is stored; nothing else changed a format code.
  const sim::Plant end = engine.Snapshot();
  Require(end.instruments.size() == start.instruments.size());
  for (std::size_t i = 0; i < end.instruments.size(); ++i) {
    const sim::Instrument& before = start.instruments[i];
    const sim::Instrument& after = end.instruments[i];
    Require(before.id == after.id && before.parameters.size() == after.parameters.size());
    for (const auto& [pno, parameter] : after.parameters) {
      const auto write = written.find({sim::AddressByte(after.id), pno});
      if (write != written.end()) {
        Require(parameter.value == write->second.value);
        Require(wire::FormatFieldOf(parameter.formatCode) == write->second.formatField);
      } else if (!faults) {
        Require(parameter.value == before.parameters.at(pno).value);
        Require(parameter.formatCode == before.parameters.at(pno).formatCode);
      }
    }
  }
  return 0;
}
