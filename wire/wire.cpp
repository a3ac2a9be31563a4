// The line protocol as the tools see it: frames built from their parts, split
// into pieces, and each piece explained in words; see wire.h.
#include "mokta/wire.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace mokta::wire {
namespace {

// Bit 7, set on every byte of a frame but the control characters.
constexpr uint8_t kHighBit = 0x80;
// Parameter byte, high group, middle group, low group.
constexpr std::size_t kElementSize = 4;

// Throws for an id outside 0..0x8F. A negative id is shown in decimal, so -1 reads as "-1" while
// 0x90 reads as "0x90".
void CheckId(int id) {
  if (id < 0 || id > kHighestId) {
    // In hexadecimal, as instrument ids are written everywhere else.
    std::array<char, 16> shown{};
    std::snprintf(shown.data(), shown.size(), id < 0 ? "%d" : "0x%02X", id);
    throw std::invalid_argument("instrument id " + std::string(shown.data()) +
                                " outside 0x00..0x8F");
  }
}

// pno must fit the seven bits below kHighBit.
void CheckPno(int pno) {
  if (pno < 0 || pno >= kParameterCount) {
    throw std::invalid_argument("parameter number " + std::to_string(pno) + " outside 0..127");
  }
}

// "BCC 84 ok" or "BCC 85 wrong, expected 84".
std::string BccText(uint8_t got, uint8_t expected) {
  if (got == expected) {
    return "BCC " + HexByte(got) + " ok";
  }
  return "BCC " + HexByte(got) + " wrong, expected " + HexByte(expected);
}

// 0x10 gives "(format 4)"; 0x03 gives "(format field 03, not one code)".
std::string FormatText(uint8_t formatField) {
  const std::optional<int> code = FormatCodeOf(formatField);
  if (code) {
    return "(format " + std::to_string(*code) + ")";
  }
  return "(format field " + HexByte(formatField) + ", not one code)";
}

Description DescribeReadRequest(std::span<const uint8_t> frame) {
  const std::size_t size = frame.size();
  // The check covers the bytes between EOT and the BCC: id, pno and, in a six-byte frame, the
  // count. For 04 81 85 84 05 it is 81 XOR 85 = 04, which becomes 84 with bit 7 set.
  const uint8_t expected = Bcc(frame.subspan(1, size - 3));
  const uint8_t got = frame[size - 2];
  const int pno = frame[2] & 0x7F;
  std::string text = "read request: instrument " + HexByte(frame[1] & 0x7F) + ", ";
  // Six bytes means a count byte: pno 10 with count 9 reads parameters 10..18.
  if (size == 6) {
    const int count = frame[3] & 0x7F;
    text += "parameters " + std::to_string(pno) + ".." + std::to_string(pno + count - 1) + " (" +
            std::to_string(count) + ")";
  } else {
    text += "parameter " + std::to_string(pno);
  }
  // Covers id, pno, any count and the BCC, leaving out EOT and ENQ.
  if (!std::all_of(frame.begin() + 1, frame.end() - 1, HasHighBit)) {
    text += ", bit 7 missing";
  }
  text += ", " + BccText(got, expected);
  return {FrameKind::ReadRequest, got == expected, text};
}

Description DescribeWriteFrame(std::span<const uint8_t> frame) {
  // The check covers bytes 4 to 8: pno, the three groups and ETX. EOT, the address pair and STX
  // stay out.
  const uint8_t expected = Bcc(frame.subspan(4, 5));
  const uint8_t got = frame[9];
  const Element element = DecodeElement(frame.subspan(4, kElementSize));
  std::string text = "write frame: instrument " + HexByte(frame[1] & 0x7F);
  // Both address bytes carry the id. On a mismatch the first byte is still the one named as the
  // instrument.
  if (frame[1] != frame[2]) {
    text += " (address bytes " + HexByte(frame[1]) + " and " + HexByte(frame[2]) + " differ)";
  }
  text += ", parameter " + std::to_string(element.pno) + " := " + std::to_string(element.value) +
          " " + FormatText(element.formatField);
  // Only the element's four bytes are checked for bit 7, not the address bytes.
  if (!std::all_of(frame.begin() + 4, frame.begin() + 8, HasHighBit)) {
    text += ", bit 7 missing";
  }
  if (frame[8] != kEtx) {
    text += ", ETX missing";
  }
  text += ", " + BccText(got, expected);
  return {FrameKind::WriteFrame, got == expected, text};
}

// Describe passes only frames of three or more bytes whose second-to-last byte is ETX or ETB. So
// data may be empty, but every index stays in range.
Description DescribeReplyBlock(std::span<const uint8_t> frame) {
  const std::size_t size = frame.size();
  const bool last = frame[size - 2] == kEtx;
  // The BCC covers the data and the closing ETX or ETB: everything after STX except the BCC
  // itself.
  const uint8_t expected = Bcc(frame.subspan(1, size - 2));
  const uint8_t got = frame[size - 1];
  std::string text = last ? "reply block (last): " : "reply block (more follow): ";
  const std::span<const uint8_t> data = frame.subspan(1, size - 3);
  // Data that is not whole elements is counted, not decoded: 5 data bytes gives "5 data bytes, not
  // whole elements".
  if (data.size() % kElementSize != 0) {
    text += std::to_string(data.size()) + " data bytes, not whole elements";
  } else {
    for (std::size_t at = 0; at < data.size(); at += kElementSize) {
      const Element element = DecodeElement(data.subspan(at, kElementSize));
      if (at != 0) {
        text += ", ";
      }
      text += std::to_string(element.pno) + "=" + std::to_string(element.value) + " " +
              FormatText(element.formatField);
    }
    // STX, ETX, BCC alone comes out as "no elements".
    if (data.empty()) {
      text += "no elements";
    }
  }
  if (!std::all_of(data.begin(), data.end(), HasHighBit)) {
    text += ", bit 7 missing";
  }
  text += ", " + BccText(got, expected);
  return {FrameKind::ReplyBlock, got == expected, text};
}

// The frame that starts at stream[at] with an EOT: a write frame, a read
// request, or the EOT alone (with whatever bytes follow it that end nowhere).
std::size_t EotFrameLength(std::span<const uint8_t> stream, std::size_t at) {
  const std::size_t left = stream.size() - at;
  // A fourth byte of STX after two bytes with bit 7 marks a write frame. It takes ten bytes
  // whatever they hold, or fewer when the stream ends first.
  if (left >= 4 && stream[at + 3] == kStx && HasHighBit(stream[at + 1]) &&
      HasHighBit(stream[at + 2])) {
    return std::min(left, kWriteFrameSize);
  }
  // Otherwise a read request: EOT, a run of bytes with bit 7, then the ENQ if it comes next. For
  // 04 81 85 84 05 the run reaches 4 and the ENQ makes 5. With 06 in place of the ENQ the frame
  // stops at 4, and the ACK starts the next frame.
  std::size_t length = 1;
  while (length < left && HasHighBit(stream[at + length])) {
    ++length;
  }
  if (length < left && stream[at + length] == kEnq) {
    return length + 1;
  }
  return length;
}

// From STX up to ETX or ETB and the BCC after it; a block cut short by
// another control character or the end of the stream ends there.
std::size_t BlockLength(std::span<const uint8_t> stream, std::size_t at) {
  const std::size_t left = stream.size() - at;
  std::size_t length = 1;
  while (length < left && HasHighBit(stream[at + length])) {
    ++length;
  }
  // A block broken off by another control character stops before it, leaving that byte to start
  // the next frame. 02 85 80 81 82 03 85 gives 7: STX, four data bytes, ETX, BCC.
  if (length < left && (stream[at + length] == kEtx || stream[at + length] == kEtb)) {
    ++length;
    if (length < left) {
      ++length;  // the BCC, whatever it is
    }
  }
  return length;
}

std::string ByteCount(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The read request's fields that came: "instrument 01, parameter 5".
std::string RequestFields(std::span<const uint8_t> body) {
  // Callers always pass at least the id byte; the pno follows when present.
  std::string text = "instrument " + HexByte(body[0] & 0x7F);
  if (body.size() >= 2) {
    text += ", parameter " + std::to_string(body[1] & 0x7F);
  }
  return text;
}

// A frame that starts with EOT and is neither a whole read request nor a
// whole write frame: what came of it, and what is missing.
std::string DescribeBrokenRequest(std::span<const uint8_t> frame) {
  // A fourth byte of STX marks a write frame of the wrong length, since Describe has already taken
  // every ten-byte one.
  if (frame.size() >= 4 && frame[3] == kStx) {
    const std::string size = std::to_string(frame.size());
    return "write frame " +
           (frame.size() < kWriteFrameSize ? "cut short: " + size + " of 10 bytes"
                                           : "of " + size + " bytes, not 10") +
           ", instrument " + HexByte(frame[1] & 0x7F);
  }
  const bool enq = frame.back() == kEnq;
  // What is left after EOT and any trailing ENQ should be id, pno, an optional count and the BCC.
  const std::span<const uint8_t> body = frame.subspan(1, frame.size() - (enq ? 2 : 1));
  const std::size_t n = body.size();
  if (enq) {
    if (n == 0) {
      return "EOT and ENQ with nothing between: a read request without instrument, parameter "
             "or BCC";
    }
    if (n <= 2) {
      return "read request without " + std::string(n == 1 ? "parameter or " : "") +
             "BCC: " + RequestFields(body);
    }
    return "read request too long: " + ByteCount(n) + " between EOT and ENQ, not 3 or 4";
  }
  // Without an ENQ the body has at least one byte, since DescribeUnknown only passes frames of two
  // or more.
  if (n <= 2) {
    return "read request cut short: " + RequestFields(body) + ", no " +
           (n == 1 ? "parameter, " : "") + "BCC or ENQ";
  }
  // Three or four bytes whose last is the BCC of the others make a request that lacks only its
  // ENQ. 04 81 85 84 gives "read request without its ENQ: instrument 01, parameter 5, BCC 84 ok".
  if (n <= 4 && body[n - 1] == Bcc(body.first(n - 1))) {
    std::string text = "read request without its ENQ: " + RequestFields(body);
    if (n == 4) {
      text += ", count " + std::to_string(body[2] & 0x7F);
    }
    // Got and expected are equal here, so the text always says ok.
    return text + ", " + BccText(body[n - 1], body[n - 1]);
  }
  return "read request cut short: " + ByteCount(n) + " after EOT, no ENQ";
}

// What a frame that fits no kind is: a frame cut short or too long, or
// bytes outside any frame. None of them has a BCC that could be checked.
std::string DescribeUnknown(std::span<const uint8_t> frame) {
  // A lone EOT or STX never reaches this point, because Describe names it as a control character.
  if (frame.size() >= 2 && frame[0] == kEot) {
    return DescribeBrokenRequest(frame);
  }
  if (frame.size() >= 2 && frame[0] == kStx) {
    // A last byte of ETX or ETB means only the BCC is missing; otherwise the data ran out before
    // either.
    const uint8_t last = frame.back();
    if (last == kEtx || last == kEtb) {
      return "reply block without its BCC: " + ByteCount(frame.size() - 2) + " of data, then " +
             (last == kEtx ? "ETX" : "ETB");
    }
    return "reply block cut short: " + ByteCount(frame.size() - 1) +
           " of data, no ETX or ETB and BCC";
  }
  // Any other start: bytes with bit 7 or unnamed byte values standing outside any frame.
  return ByteCount(frame.size()) + " outside any frame: no EOT or STX before " +
         (frame.size() == 1 ? "it" : "them");
}

}  // namespace

// Three chars leave room for snprintf's terminator; only the two digits are returned.
std::string HexByte(uint8_t byte) {
  std::array<char, 3> text{};
  std::snprintf(text.data(), text.size(), "%02X", static_cast<unsigned>(byte));
  return {text.data(), 2};
}

// XOR of the range, then bit 7 forced on, so the BCC is never one of the control characters below
// 0x80. An empty range gives 0x80.
uint8_t Bcc(std::span<const uint8_t> range) {
  uint8_t bcc = 0;
  for (const uint8_t byte : range) {
    bcc ^= byte;
  }
  return static_cast<uint8_t>(bcc | kHighBit);
}

// One-hot: code 0 gives 0x01, code 4 gives 0x10.
uint8_t FormatFieldOf(int formatCode) {
  if (formatCode < 0 || formatCode >= kFormatCodes) {
    throw std::invalid_argument("format code " + std::to_string(formatCode) + " outside 0..4");
  }
  return static_cast<uint8_t>(1U << static_cast<unsigned>(formatCode));
}

// pno is checked here only; the Element overload masks any pno to seven bits instead.
std::array<uint8_t, 4> EncodeElement(int pno, uint16_t value, int formatCode) {
  CheckPno(pno);
  return EncodeElement(Element{pno, value, FormatFieldOf(formatCode)});
}

std::array<uint8_t, 4> EncodeElement(const Element& element) {
  const unsigned value = element.value;
  const unsigned field = element.formatField & 0x1FU;
  return {static_cast<uint8_t>(kHighBit | (static_cast<unsigned>(element.pno) & 0x7FU)),
          static_cast<uint8_t>(kHighBit | (field << 2U) | (value >> 14U)),
          static_cast<uint8_t>(kHighBit | ((value >> 7U) & 0x7FU)),
          static_cast<uint8_t>(kHighBit | (value & 0x7FU))};
}

// Inverse of EncodeElement with bit 7 of each byte dropped: 85 80 81 82 gives pno 5, value 1·128 +
// 2 = 130, field 0.
Element DecodeElement(std::span<const uint8_t> fourBytes) {
  if (fourBytes.size() != kElementSize) {
    throw std::invalid_argument("a data element has 4 bytes, not " +
                                std::to_string(fourBytes.size()));
  }
  const unsigned high = fourBytes[1];
  const unsigned middle = fourBytes[2];
  const unsigned low = fourBytes[3];
  return Element{
      fourBytes[0] & 0x7F,
      static_cast<uint16_t>(((high & 0x03U) << 14U) | ((middle & 0x7FU) << 7U) | (low & 0x7FU)),
      static_cast<uint8_t>((high >> 2U) & 0x1FU)};
}

// Only 0x01, 0x02, 0x04, 0x08 and 0x10 match; 0 or 0x03 gives nullopt.
std::optional<int> FormatCodeOf(uint8_t formatField) {
  for (int code = 0; code < kFormatCodes; ++code) {
    if (formatField == (1U << static_cast<unsigned>(code))) {
      return code;
    }
  }
  return std::nullopt;
}

// Count 1 sends no count byte, giving five bytes; 2..127 gives six. ReadRequest(1, 5, 1) gives 04
// 81 85 84 05.
std::vector<uint8_t> ReadRequest(int id, int pno, int count) {
  CheckId(id);
  CheckPno(pno);
  if (count < 1 || count >= kParameterCount) {
    throw std::invalid_argument("parameter count " + std::to_string(count) + " outside 1..127");
  }
  std::vector<uint8_t> frame{kEot, static_cast<uint8_t>(kHighBit | id),
                             static_cast<uint8_t>(kHighBit | pno)};
  if (count > 1) {
    frame.push_back(static_cast<uint8_t>(kHighBit | count));
  }
  frame.push_back(Bcc(std::span(frame).subspan(1)));
  frame.push_back(kEnq);
  return frame;
}

std::vector<uint8_t> ReplyBlock(std::span<const Element> elements, bool last) {
  std::vector<uint8_t> block{kStx};
  for (const Element& element : elements) {
    const std::array<uint8_t, 4> bytes = EncodeElement(element);
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  block.push_back(last ? kEtx : kEtb);
  // The BCC covers everything after STX, including the closing ETX or ETB.
  block.push_back(Bcc(std::span(block).subspan(1)));
  return block;
}

std::vector<uint8_t> WriteFrame(int id, const Element& element) {
  CheckId(id);
  CheckPno(element.pno);
  const auto address = static_cast<uint8_t>(kHighBit | id);
  const std::array<uint8_t, 4> bytes = EncodeElement(element);
  std::vector<uint8_t> frame{kEot,     address,  address,  kStx, bytes[0],
                             bytes[1], bytes[2], bytes[3], kEtx, 0};
  frame[9] = Bcc(std::span(frame).subspan(4, 5));
  return frame;
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  return ParseHex(text, nullptr);
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text, std::string* problem) {
  // problem may be null, as the one-argument overload passes it.
  const auto refuse = [problem](const std::string& why) -> std::optional<std::vector<uint8_t>> {
    if (problem != nullptr) {
      *problem = why;
    }
    return std::nullopt;
  };
  std::vector<uint8_t> bytes;
  const auto isSeparator = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == ':' || c == ';';
  };
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    if (isSeparator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !isSeparator(text[end])) {
      ++end;
    }
    const std::string_view given = text.substr(at, end - at);
    std::string_view token = given;
    at = end;
    // The prefix is dropped only from a longer token, so "0x" alone fails as not hexadecimal, and
    // "0x5" is the single byte 05.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
      token.remove_prefix(2);
    }
    if (!std::all_of(token.begin(), token.end(), [&](char c) { return digit(c) >= 0; })) {
      return refuse(std::string(given) + " is not hexadecimal");
    }
    // A lone digit is a byte of its own: "5" gives 05.
    if (token.size() == 1) {
      bytes.push_back(static_cast<uint8_t>(digit(token[0])));
      continue;
    }
    if (token.size() % 2 != 0) {
      return refuse(std::string(given) + " has " + std::to_string(token.size()) +
                    " digits: a byte is two, or one alone");
    }
    // Pairs are read left to right: "048185" gives 04 81 85.
    for (std::size_t i = 0; i < token.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(digit(token[i]) * 16 + digit(token[i + 1])));
    }
  }
  // Empty text, or separators only, is refused.
  if (bytes.empty()) {
    return refuse("no bytes");
  }
  return bytes;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += HexByte(byte);
  }
  return text;
}

std::optional<std::string_view> ControlName(uint8_t byte) {
  switch (byte) {
    case kSoh:
      return "SOH";
    case kStx:
      return "STX";
    case kEtx:
      return "ETX";
    case kEot:
      return "EOT";
    case kEnq:
      return "ENQ";
    case kAck:
      return "ACK";
    case kNak:
      return "NAK";
    case kEtb:
      return "ETB";
    default:
      return std::nullopt;
  }
}

// Order matters. A lone named control byte comes first. The ten-byte EOT..STX form is tested
// before the five- or six-byte read request, since both start with EOT. Everything else, a lone
// unnamed byte included, is Unknown.
Description Describe(std::span<const uint8_t> frame) {
  const std::size_t size = frame.size();
  if (size == 1 && ControlName(frame[0])) {
    return {FrameKind::Control, true, std::string(*ControlName(frame[0]))};
  }
  if (size == kWriteFrameSize && frame[0] == kEot && frame[3] == kStx) {
    return DescribeWriteFrame(frame);
  }
  if ((size == 5 || size == 6) && frame[0] == kEot && frame[size - 1] == kEnq) {
    return DescribeReadRequest(frame);
  }
  if (size >= 3 && frame[0] == kStx && (frame[size - 2] == kEtx || frame[size - 2] == kEtb)) {
    return DescribeReplyBlock(frame);
  }
  return {FrameKind::Unknown, false, DescribeUnknown(frame)};
}

std::vector<std::vector<uint8_t>> SplitFrames(std::span<const uint8_t> stream) {
  std::vector<std::vector<uint8_t>> frames;
  std::size_t at = 0;
  while (at < stream.size()) {
    const uint8_t byte = stream[at];
    // Named control characters other than EOT and STX (SOH, ETX, ENQ, ACK, NAK, ETB) come out
    // alone as one-byte frames.
    std::size_t length = 1;
    if (byte == kEot) {
      length = EotFrameLength(stream, at);
    } else if (byte == kStx) {
      length = BlockLength(stream, at);
    } else if (HasHighBit(byte) || !ControlName(byte)) {
      // A run of bytes outside any frame, up to the next control character.
      while (at + length < stream.size() && !ControlName(stream[at + length])) {
        // The run stops only at a named control character, so 85 00 06 splits into 85 00 and 06.
        ++length;
      }
    }
    const auto first = stream.begin() + static_cast<std::ptrdiff_t>(at);
    frames.emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
    // Every branch yields at least one byte, so at always advances and the loop ends.
    at += length;
  }
  return frames;
}

}  // namespace mokta::wire
