// Fuzzes the frame explainer as mokta decode uses it: the input as bytes, and
// again as the hex text decode takes, is cut into frames and each frame is
// described. The frames must cover the bytes exactly, in order, none empty;
// every description must say something; a frame described as a request,
// write frame or reply block with a right check character and every byte in
// shape must be the frame the wire library builds from what was described;
// and hex text written by the library must read back as the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mokta/wire.h"

namespace {

namespace wire = mokta::wire;
using Bytes = std::vector<uint8_t>;

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool AllHighBits(std::span<const uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    if (!wire::HasHighBit(byte)) {
      return false;
    }
  }
  return true;
}

void CheckFrame(const Bytes& frame) {
  const wire::Description description = wire::Describe(frame);
  Require(!description.text.empty());
  const std::size_t size = frame.size();
  switch (description.kind) {
    case wire::FrameKind::Control:
      Require(size == 1 && description.bccOk && wire::ControlName(frame[0]).has_value());
      break;
    case wire::FrameKind::ReadRequest: {
      const int id = frame[1] & 0x7F;
      const int count = size == 6 ? frame[3] & 0x7F : 1;
      const bool countShown = size == 6;
      if (description.bccOk && AllHighBits(std::span(frame).subspan(1, size - 2)) &&
          id <= wire::kHighestId && (count > 1) == countShown) {
        Require(wire::ReadRequest(id, frame[2] & 0x7F, count) == frame);
      }
      break;
    }
    case wire::FrameKind::WriteFrame:
      if (description.bccOk && frame[1] == frame[2] &&
          AllHighBits(std::span(frame).subspan(1, 2)) &&
          AllHighBits(std::span(frame).subspan(4, 4)) && frame[8] == wire::kEtx &&
          (frame[1] & 0x7F) <= wire::kHighestId) {
        const wire::Element element = wire::DecodeElement(std::span(frame).subspan(4, 4));
        Require(wire::WriteFrame(frame[1] & 0x7F, element) == frame);
      }
      break;
    case wire::FrameKind::ReplyBlock: {
      const std::span<const uint8_t> data = std::span(frame).subspan(1, size - 3);
      if (data.size() % 4 == 0 && AllHighBits(data)) {
        std::vector<wire::Element> elements;
        for (std::size_t at = 0; at < data.size(); at += 4) {
          elements.push_back(wire::DecodeElement(data.subspan(at, 4)));
        }
        const Bytes built = wire::ReplyBlock(elements, frame[size - 2] == wire::kEtx);
        Require((built == frame) == description.bccOk);
      }
      break;
    }
    case wire::FrameKind::Unknown:
      Require(!description.bccOk);
      break;
  }
}

void Explain(std::span<const uint8_t> stream) {
  Bytes joined;
  for (const Bytes& frame : wire::SplitFrames(stream)) {
    Require(!frame.empty());
    joined.insert(joined.end(), frame.begin(), frame.end());
    CheckFrame(frame);
  }
  Require(std::equal(joined.begin(), joined.end(), stream.begin(), stream.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  Explain(input);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Bytes> parsed = wire::ParseHex(text);
  if (parsed) {
    Require(!parsed->empty());
    Explain(*parsed);
  }
  if (size > 0) {
    Require(wire::ParseHex(wire::Hex(input)) == Bytes(input.begin(), input.end()));
  }
  return 0;
}
