// The engine fed with byte vectors at fake times: reads block by block, writes,
// addressing, and the faults put on its answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mokta/sim/engine.h"
#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"
#include "mokta/wire.h"

namespace mokta::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using Bytes = std::vector<uint8_t>;
using wire::kAck;
using wire::kEot;
using wire::kNak;

// Instrument id of the test plant's dense instrument: every parameter number 0..127 exists, with
// values from FullValue and format codes cycling 0..4.
constexpr int kFull = 0x01;    // parameters 0..127
constexpr int kSparse = 0x12;  // 5, 6, 7 and 9; 7 read-only
constexpr uint16_t kSparseValue = 130;

// Gives each parameter a distinct value; parameter 5 gives 5 * 517 + 3 = 2588. For numbers near
// 127 the product passes 65535, and the cast reduces it modulo 65536: 127 gives 65662, stored as
// 126.
uint16_t FullValue(int pno) {
  return static_cast<uint16_t>(pno * 517 + 3);
}

// Builds the plant shared by the fixture and the fault tests. Each Parameter is given as value,
// format code, read-only flag and drift; no parameter here drifts, so a read answers with the
// stored value.
Plant TestPlant() {
  Plant plant;
  Instrument full{kFull, "full", {}};
  for (int pno = 0; pno < 128; ++pno) {
    // The format code is pno % 5, so any run of five consecutive parameters uses each code 0..4
    // once.
    full.parameters[pno] = Parameter{FullValue(pno), pno % 5, false, std::nullopt};
  }
  Instrument sparse{kSparse, "sparse", {}};
  sparse.parameters[5] = Parameter{kSparseValue, 0, false, std::nullopt};
  sparse.parameters[6] = Parameter{6, 1, false, std::nullopt};
  // The only read-only parameter in the plant; the write and Set tests rely on it.
  sparse.parameters[7] = Parameter{7, 2, true, std::nullopt};
  sparse.parameters[9] = Parameter{9, 0, false, std::nullopt};
  // The instruments live in one plant, so a single engine answers both addresses.
  plant.instruments = {full, sparse};
  return plant;
}

// The blocks a read of count parameters from pno of the full instrument answers with.
std::vector<Bytes> FullBlocks(int pno, int count) {
  // The format field of each element comes from p % 5, the same code TestPlant stores, so these
  // blocks match what the engine sends.
  std::vector<wire::Element> elements;
  for (int p = pno; p < pno + count; ++p) {
    elements.push_back(wire::Element{p, FullValue(p), wire::FormatFieldOf(p % 5)});
  }
  std::vector<Bytes> blocks;
  // Cuts the reply into blocks of at most eight elements. For 9 parameters this gives blocks of 8
  // and 1; for 127 it gives 15 blocks of 8 and a last one of 7, which is 16 blocks.
  for (std::size_t first = 0; first < elements.size(); first += 8) {
    const std::size_t size = std::min<std::size_t>(8, elements.size() - first);
    // The flag passed to ReplyBlock is true only for the block that holds the last element.
    blocks.push_back(wire::ReplyBlock(std::span(elements).subspan(first, size),
                                      first + size == elements.size()));
  }
  return blocks;
}

// TEST_F builds a fresh fixture for each test, so every test starts with an unchanged TestPlant,
// no faults, zeroed counters and time zero.
class SimEngine : public ::testing::Test {
 protected:
  explicit SimEngine(FaultOptions faults = {}) : engine(TestPlant(), std::move(faults)) {}

  // The bytes the engine answers with; each call one millisecond later.
  Bytes Send(const Bytes& bytes) {
    // Time moves forward before the call, so the first Send happens at 1 ms and every later Send
    // at a strictly later time.
    lineTime += Seconds(0.001);
    Output out = engine.Receive(bytes, lineTime);
    // Events are gathered across calls, so LastTxNote can look back past the Rx events of later
    // sends.
    events.insert(events.end(), out.events.begin(), out.events.end());
    return out.bytes;
  }

  // The note of the last event sent.
  std::string LastTxNote() const {
    // Searches from the end for the newest Tx event. The answer is "(none)" when nothing was sent
    // at all.
    const auto sent = std::find_if(events.rbegin(), events.rend(), [](const TraceEvent& event) {
      return event.direction == Direction::Tx;
    });
    return sent == events.rend() ? "(none)" : sent->note;
  }

  Engine engine;
  Seconds lineTime{};
  std::vector<TraceEvent> events;
};

// The counts cover a single short block, exactly one full block, one block plus one more, and many
// blocks. All four run on the same engine, one reply after another.
TEST_F(SimEngine, ReadsBlockByBlockWithAckAndNak) {
  for (const int count : {1, 8, 9, 127}) {
    SCOPED_TRACE(::testing::Message() << count << " parameters");
    const std::vector<Bytes> blocks = FullBlocks(0, count);
    // (count + 7) / 8 rounds up: 9 gives 2 blocks and 127 gives 16.
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>((count + 7) / 8));
    EXPECT_EQ(Send(wire::ReadRequest(kFull, 0, count)), blocks[0]);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // A NAK sends the current block again without moving on. Because a NAK comes before each
      // ACK, every block is checked twice.
      EXPECT_EQ(Send({kNak}), blocks[b]) << "NAK repeats block " << b;
      const Bytes next = Send({kAck});
      if (b + 1 < blocks.size()) {
        EXPECT_EQ(next, blocks[b + 1]) << "ACK gives block " << b + 1;
      } else {
        // An ACK after the last block gets no answer at all; the reply is simply over.
        EXPECT_THAT(next, IsEmpty()) << "ACK after the last block ends the reply";
      }
    }
    // Once a reply has ended, nothing is held: neither an ACK nor a NAK gets an answer.
    EXPECT_THAT(Send({kAck}), IsEmpty());
    EXPECT_THAT(Send({kNak}), IsEmpty());
  }
  // Only the four read requests are counted; the many ACKs and NAKs are not requests.
  EXPECT_EQ(engine.GetCounters().requests, 4U);
}

// Parameters 120..127 fit in one block that ends exactly at the highest parameter, so that block
// is also the last one. A NAK repeats it as often as it comes.
TEST_F(SimEngine, ANakAfterTheLastBlockRepeatsIt) {
  const std::vector<Bytes> blocks = FullBlocks(120, 8);
  EXPECT_EQ(Send(wire::ReadRequest(kFull, 120, 8)), blocks[0]);
  EXPECT_EQ(Send({kNak}), blocks[0]);
  EXPECT_EQ(Send({kNak}), blocks[0]);
}

// The engine buffers a partial frame. Every byte but the last gets no answer, and the final byte
// completes the request.
TEST_F(SimEngine, ARequestArrivingInPiecesIsAnswered) {
  const Bytes request = wire::ReadRequest(kFull, 3, 2);
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    EXPECT_THAT(Send({request[i]}), IsEmpty());
  }
  EXPECT_EQ(Send({request.back()}), FullBlocks(3, 2)[0]);
}

TEST_F(SimEngine, AParameterThatDoesNotExistIsAnsweredWithEotAlone) {
  struct Case {
    const char* what;
    Bytes request;
    const char* note;  // what the trace says
  };
  // The count-0 frame is written out by hand rather than built with ReadRequest. A block reaching
  // from 5 across the missing 8 is refused by naming the first missing number, and 120 + 9 would
  // need parameter 128.
  const std::array cases{
      Case{"missing single", wire::ReadRequest(kSparse, 8, 1), "refused: no parameter 8"},
      Case{"block over a gap", wire::ReadRequest(kSparse, 5, 5), "refused: no parameter 8"},
      Case{"block past 127", wire::ReadRequest(kFull, 120, 9), "refused: parameters past 127"},
      Case{"count 0", Bytes{kEot, 0x81, 0x80, 0x80, 0x81, 0x05}, "refused: count 0"},
  };
  for (const Case& c : cases) {
    // A refusal is a lone EOT, not a reply block.
    EXPECT_THAT(Send(c.request), ElementsAre(kEot)) << c.what;
    EXPECT_EQ(LastTxNote(), c.note) << c.what;
    // After a refusal no reply is held, so a NAK has nothing to repeat.
    EXPECT_THAT(Send({kNak}), IsEmpty()) << c.what << ": no reply to repeat";
  }
  // Each of the four cases counts once as a refusal.
  EXPECT_EQ(engine.GetCounters().refusals, cases.size());
}

TEST_F(SimEngine, EachInstrumentAnswersOnlyToItsOwnAddress) {
  // Parameter 5 of the sparse instrument has format code 0 in TestPlant.
  const std::array sparse{wire::Element{5, kSparseValue, wire::FormatFieldOf(0)}};
  EXPECT_EQ(Send(wire::ReadRequest(kSparse, 5, 1)), wire::ReplyBlock(sparse, true));
  EXPECT_EQ(Send(wire::ReadRequest(kFull, 5, 1)), FullBlocks(5, 1)[0]);
  // 0x05 is not in the plant, so both this read and the write below are dropped without any
  // answer.
  EXPECT_THAT(Send(wire::ReadRequest(0x05, 5, 1)), IsEmpty());
  EXPECT_THAT(Send(wire::WriteFrame(0x05, wire::Element{5, 1, 1})), IsEmpty());
  // Id 0x81 is on the line as 0x81, the address byte of instrument 0x01.
  EXPECT_EQ(Send(wire::ReadRequest(0x81, 5, 1)), FullBlocks(5, 1)[0]);
  // The two ignored frames are the read and the write to 0x05; the 0x81 read was answered, so it
  // is not counted here.
  EXPECT_EQ(engine.GetCounters().ignored, 2U);
  // The trace names a missing instrument in hex, as the frame's description does.
  events.clear();
  // The frame is ignored, so the only event is its Rx line, which carries the ignore note.
  EXPECT_THAT(Send(wire::ReadRequest(0x0A, 5, 1)), IsEmpty());
  ASSERT_EQ(events.size(), 1U);
  EXPECT_THAT(FormatTrace(events[0]),
              HasSubstr("read request: instrument 0A, parameter 5, BCC 8F ok [ignored: no "
                        "instrument 0A here (address byte 8A)]"));
}

TEST_F(SimEngine, ARequestWithAWrongBccGetsNoAnswer) {
  Bytes request = wire::ReadRequest(kFull, 5, 1);
  // Flipping the low bit of byte 3 corrupts the BCC, the byte the trace test shows as "BCC 84".
  request[3] ^= 0x01;
  EXPECT_THAT(Send(request), IsEmpty());
  // A frame with a bad BCC is not counted as a request.
  EXPECT_EQ(engine.GetCounters().requests, 0U);
}

TEST_F(SimEngine, BytesOutsideAFrameAreIgnored) {
  // These bytes do not start with an EOT, so the engine never sees a frame in them.
  EXPECT_THAT(Send({0x81, 0x85, 0x02, 0x03, 0x05}), IsEmpty());
  EXPECT_THAT(Send({kEot, 0x81, 0x02, 0x85}), IsEmpty());  // not a request after all
  // A well-formed request is still answered normally afterwards, so the stray bytes left nothing
  // buffered.
  EXPECT_EQ(Send(wire::ReadRequest(kFull, 5, 1)), FullBlocks(5, 1)[0]);
}

TEST_F(SimEngine, ANewEotAbandonsTheReplyInProgress) {
  // Nine parameters make a two-block reply, so a second block is still pending when the next
  // request arrives.
  EXPECT_EQ(Send(wire::ReadRequest(kFull, 0, 9)), FullBlocks(0, 9)[0]);
  // A new request is answered, and the old reply does not come back.
  EXPECT_EQ(Send(wire::ReadRequest(kFull, 20, 1)), FullBlocks(20, 1)[0]);
  // The new one-element reply ends on this ACK, and block 2 of the old reply never comes back.
  EXPECT_THAT(Send({kAck}), IsEmpty());

  EXPECT_EQ(Send(wire::ReadRequest(kFull, 0, 9)), FullBlocks(0, 9)[0]);
  // Receive is called directly here, so lineTime does not advance. The engine reports the lone EOT
  // as the start of a new frame.
  Output out = engine.Receive(Bytes{kEot}, lineTime);
  EXPECT_TRUE(out.newFrame);
  EXPECT_THAT(Send({kAck}), IsEmpty()) << "an EOT alone abandons too";

  // A request cut short by a new EOT: the second one counts.
  Bytes cut = wire::ReadRequest(kFull, 1, 1);
  // Only the first three bytes of the first request are kept, and a whole second request follows
  // them. The engine restarts on the second EOT and answers parameter 2.
  cut.resize(3);
  const Bytes whole = wire::ReadRequest(kFull, 2, 1);
  cut.insert(cut.end(), whole.begin(), whole.end());
  EXPECT_EQ(Send(cut), FullBlocks(2, 1)[0]);
}

TEST_F(SimEngine, AGoodWriteIsStoredAndAcknowledged) {
  // The write also changes the format code, from 0 to 3.
  EXPECT_THAT(Send(wire::WriteFrame(kSparse, wire::Element{5, 300, wire::FormatFieldOf(3)})),
              ElementsAre(kAck));
  const std::optional<Parameter> stored = engine.Get(kSparse, 5);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value, 300);
  EXPECT_EQ(stored->formatCode, 3);
  const std::array after{wire::Element{5, 300, wire::FormatFieldOf(3)}};
  // A following read shows both the new value and the new format code.
  EXPECT_EQ(Send(wire::ReadRequest(kSparse, 5, 1)), wire::ReplyBlock(after, true));
  EXPECT_EQ(engine.GetCounters().writesAccepted, 1U);
}

TEST_F(SimEngine, ABadWriteIsRefusedWithNakAndStoresNothing) {
  const Bytes good = wire::WriteFrame(kSparse, wire::Element{5, 300, wire::FormatFieldOf(1)});
  struct Case {
    const char* what;
    Bytes frame;
    const char* reason;
  };
  // Copies the good frame and replaces a single byte.
  const auto changed = [&good](std::size_t at, uint8_t byte) {
    Bytes frame = good;
    frame[at] = byte;
    return frame;
  };
  // Clearing bit 7 of byte 7 alone would also break the BCC. Recomputing byte 9 over bytes 4..8
  // leaves the missing bit 7 as the only error.
  Bytes highBitMissing = changed(7, static_cast<uint8_t>(good[7] & 0x7F));
  highBitMissing[9] = wire::Bcc(std::span(highBitMissing).subspan(4, 5));
  // A format field of 0 and one of 0x03 are both refused for the format field. Parameter 7 is
  // read-only and parameter 8 does not exist on the sparse instrument.
  const std::array cases{
      Case{"wrong BCC", changed(9, static_cast<uint8_t>(good[9] ^ 0x01)), "BCC wrong"},
      Case{"no format", wire::WriteFrame(kSparse, wire::Element{5, 300, 0}), "format field"},
      Case{"two formats", wire::WriteFrame(kSparse, wire::Element{5, 300, 0x03}), "format field"},
      Case{"address bytes differ", changed(2, 0x93), "address bytes differ"},
      Case{"ETX missing", changed(8, 0x83), "ETX missing"},
      Case{"bit 7 missing", highBitMissing, "bit 7 missing"},
      Case{"read-only", wire::WriteFrame(kSparse, wire::Element{7, 300, 1}), "read-only"},
      Case{"no such parameter", wire::WriteFrame(kSparse, wire::Element{8, 300, 1}),
           "no parameter 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every bad write gets a lone NAK.
    EXPECT_THAT(Send(c.frame), ElementsAre(kNak));
    EXPECT_THAT(LastTxNote(), HasSubstr(c.reason));
  }
  // No refused write changed anything: parameter 5 keeps 130 and read-only 7 keeps 7.
  EXPECT_EQ(engine.Get(kSparse, 5)->value, kSparseValue);
  EXPECT_EQ(engine.Get(kSparse, 7)->value, 7);
  // Each case counts once as a refused write.
  EXPECT_EQ(engine.GetCounters().writesRefused, cases.size());
}

TEST_F(SimEngine, SetReachesReadOnlyParametersAndRefusesMissingOnes) {
  // Set changes even read-only parameter 7, value and format code together.
  EXPECT_TRUE(engine.Set(kSparse, 7, 70, 4));
  EXPECT_EQ(engine.Get(kSparse, 7)->value, 70);
  EXPECT_EQ(engine.Get(kSparse, 7)->formatCode, 4);
  // Set returns false for a missing parameter, a missing instrument (0x44) and format code 5,
  // which is outside 0..4.
  EXPECT_FALSE(engine.Set(kSparse, 8, 1));
  EXPECT_FALSE(engine.Set(0x44, 0, 1));
  EXPECT_FALSE(engine.Set(kSparse, 5, 1, 5));
  // Get matches instrument ids exactly, even where two ids would share an address byte.
  EXPECT_EQ(engine.Get(0x92, 5), std::nullopt) << "0x92 is not 0x12 although it shares the byte";
}

// --- drift ---

TEST(SimDrift, AWaveAddsToTheValueAndStaysInRange) {
  Plant plant;
  Instrument instrument{1, "", {}};
  // Drift is given as amplitude, period, follow and lag. This one is a wave of amplitude 10 with a
  // 4-second period.
  instrument.parameters[0] = Parameter{100, 0, false, Drift{10.0, 4.0, std::nullopt, 0.0}};
  instrument.parameters[1] = Parameter{3, 0, false, Drift{10.0, 4.0, std::nullopt, 0.0}};
  instrument.parameters[2] = Parameter{65530, 0, false, Drift{10.0, 4.0, std::nullopt, 0.0}};
  plant.instruments.push_back(instrument);
  Engine engine(plant);
  EXPECT_THAT(engine.LiveValue(1, 0, Seconds(0.0)), Optional(100));
  // At t = 1, a quarter of the period, the wave peaks: 100 + 10 = 110. At t = 3, three quarters,
  // it is at its lowest: 100 - 10 = 90.
  EXPECT_THAT(engine.LiveValue(1, 0, Seconds(1.0)), Optional(110));
  EXPECT_THAT(engine.LiveValue(1, 0, Seconds(3.0)), Optional(90));
  // 3 - 10 would be -7, so the value stops at 0.
  EXPECT_THAT(engine.LiveValue(1, 1, Seconds(3.0)), Optional(0));
  // 65530 + 10 would be 65540, so the value stops at 65535.
  EXPECT_THAT(engine.LiveValue(1, 2, Seconds(1.0)), Optional(65535));
  // A read answers with the live value.
  const std::array element{wire::Element{0, 110, wire::FormatFieldOf(0)}};
  // t = 5 is one period past t = 1, so the read answers with 110 again.
  EXPECT_EQ(engine.Receive(wire::ReadRequest(1, 0, 1), Seconds(5.0)).bytes,
            wire::ReplyBlock(element, true));
}

TEST(SimDrift, AFollowerApproachesItsTargetAsAFirstOrderLag) {
  Plant plant;
  Instrument instrument{1, "", {}};
  // Parameter 0 follows parameter 1 (target 1000) with a 10-second lag, starting from 0.
  instrument.parameters[0] = Parameter{0, 0, true, Drift{0.0, 0.0, 1, 10.0}};
  instrument.parameters[1] = Parameter{1000, 0, false, std::nullopt};
  plant.instruments.push_back(instrument);
  Engine engine(plant);
  EXPECT_THAT(engine.LiveValue(1, 0, Seconds(10.0)), Optional(632));  // 1 - 1/e
  // 1000 * (1 - e^-2) = 864.7, which gives 865.
  EXPECT_THAT(engine.LiveValue(1, 0, Seconds(20.0)), Optional(865));
  // A new setpoint is approached from where the value stands.
  const Bytes write = wire::WriteFrame(1, wire::Element{1, 0, wire::FormatFieldOf(0)});
  // The new target of 0 is written to parameter 1, which is writable. Read-only parameter 0 is not
  // touched.
  EXPECT_THAT(engine.Receive(write, Seconds(20.0)).bytes, ElementsAre(kAck));
  // From about 865 at t = 20, one lag later the value is 865 * e^-1 = 318.
  EXPECT_THAT(engine.LiveValue(1, 0, Seconds(30.0)), Optional(318));
}

// --- faults ---

TEST(SimFaultsScript, EachKindOnAReplyBlock) {
  const Bytes block = FullBlocks(0, 9)[0];  // eight elements, more follow
  Bytes swapped = block;
  // Swaps the four bytes after the first byte with the four bytes that follow them.
  std::swap_ranges(swapped.begin() + 1, swapped.begin() + 5, swapped.begin() + 5);
  Bytes dropped = block;
  // Drop removes the middle byte; Extra below inserts 0xA5 at the same place.
  dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(block.size() / 2));
  Bytes extra = block;
  extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(block.size() / 2), 0xA5);
  Bytes badBcc = block;
  badBcc.back() ^= 0x01;
  const std::array<std::pair<FaultKind, Bytes>, 8> cases{{
      {FaultKind::Bcc, badBcc},
      {FaultKind::Nak, Bytes{kNak}},
      {FaultKind::Soh, Bytes{wire::kSoh}},
      {FaultKind::Eot, Bytes{kEot}},
      {FaultKind::Silence, Bytes{}},
      {FaultKind::Drop, dropped},
      {FaultKind::Extra, extra},
      {FaultKind::Order, swapped},
  }};
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(std::string(FaultName(kind)));
    FaultOptions options;
    // The script faults the second answer. The first answer is the reply block, and the second is
    // the block a NAK repeats.
    options.script = {{2, kind}};
    Engine engine(TestPlant(), options);
    Seconds now{};
    const auto send = [&](const Bytes& bytes) {
      now += Seconds(0.001);
      return engine.Receive(bytes, now);
    };
    EXPECT_EQ(send(wire::ReadRequest(kFull, 0, 9)).bytes, block) << "answer 1 is left alone";
    const Output faulty = send({kNak});
    EXPECT_EQ(faulty.bytes, expected);
    ASSERT_FALSE(faulty.events.empty());
    // The last event of the faulty answer carries the fault's name.
    EXPECT_EQ(faulty.events.back().note, "fault: " + std::string(FaultName(kind)));
    // The fault changed only what was sent, not the reply being held, so the next NAK gets the
    // true block.
    EXPECT_EQ(send({kNak}).bytes, block) << "the true block comes again";
    // The ACK then moves on to block 2 as usual.
    EXPECT_EQ(send({kAck}).bytes, FullBlocks(0, 9)[1]);
    EXPECT_EQ(engine.GetCounters().faults, 1U);
  }
}

// A one-element block has nothing to reorder, so it goes out unchanged and is not counted as a
// fault.
TEST(SimFaultsScript, OrderLeavesAOneElementBlockAlone) {
  FaultOptions options;
  options.script = {{1, FaultKind::Order}};
  Engine engine(TestPlant(), options);
  EXPECT_EQ(engine.Receive(wire::ReadRequest(kFull, 4, 1), Seconds(0.0)).bytes,
            FullBlocks(4, 1)[0]);
  EXPECT_EQ(engine.GetCounters().faults, 0U);
}

TEST(SimFaultsScript, OnAWriteAnswer) {
  const Bytes write = wire::WriteFrame(kSparse, wire::Element{5, 300, wire::FormatFieldOf(0)});
  const Bytes refused = wire::WriteFrame(kSparse, wire::Element{7, 300, wire::FormatFieldOf(0)});
  struct Case {
    FaultKind kind;
    Bytes frame;
    Bytes answer;
  };
  // Nak, Soh, Eot and Silence replace the ACK. Bcc, Drop, Extra and Order leave a bare ACK as it
  // is. For the refused write to read-only 7, Silence removes the NAK, and Nak leaves it
  // unchanged.
  const std::array cases{
      Case{FaultKind::Nak, write, Bytes{kNak}},   Case{FaultKind::Soh, write, Bytes{0x01}},
      Case{FaultKind::Eot, write, Bytes{kEot}},   Case{FaultKind::Silence, write, Bytes{}},
      Case{FaultKind::Bcc, write, Bytes{kAck}},   Case{FaultKind::Drop, write, Bytes{kAck}},
      Case{FaultKind::Extra, write, Bytes{kAck}}, Case{FaultKind::Order, write, Bytes{kAck}},
      Case{FaultKind::Silence, refused, Bytes{}}, Case{FaultKind::Nak, refused, Bytes{kNak}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << FaultName(c.kind) << " on " << wire::Hex(c.frame));
    FaultOptions options;
    options.script = {{1, c.kind}};
    Engine engine(TestPlant(), options);
    EXPECT_EQ(engine.Receive(c.frame, Seconds(0.0)).bytes, c.answer);
    // A fault counts only when it changed the answer: a kept ACK does not count, and neither does
    // a NAK put on a write already refused with NAK.
    const bool applies =
        c.answer != Bytes{kAck} && !(c.frame == refused && c.answer == Bytes{kNak});
    EXPECT_EQ(engine.GetCounters().faults, applies ? 1U : 0U);
    if (c.frame == write) {
      // A fault on the answer does not undo the write.
      EXPECT_EQ(engine.Get(kSparse, 5)->value, 300) << "the value is stored all the same";
    }
  }
}

// Many requests with ACKs, the engine's whole output.
Bytes Traffic(const FaultOptions& options) {
  // Every call builds a fresh engine, so two runs with the same options start from the same state.
  Engine engine(TestPlant(), options);
  Bytes all;
  for (int i = 0; i < 100; ++i) {
    const Seconds now(i * 0.1);
    // Each 20-parameter read makes three blocks (8, 8, 4). The two ACKs fetch blocks 2 and 3, and
    // the next request abandons what is left.
    for (const Bytes& in : {wire::ReadRequest(kFull, i % 100, 20), Bytes{kAck}, Bytes{kAck}}) {
      const Output out = engine.Receive(in, now);
      all.insert(all.end(), out.bytes.begin(), out.bytes.end());
    }
  }
  return all;
}

TEST(SimFaultsRate, TheSameSeedGivesTheSameFaults) {
  FaultOptions options;
  options.rate = 0.2;
  options.seed = 42;
  const Bytes first = Traffic(options);
  EXPECT_EQ(Traffic(options), first);
  options.seed = 43;
  // A different seed gives a different output.
  EXPECT_NE(Traffic(options), first);
  options.rate = 0.0;
  // Rate 0 gives fault-free output, which also differs from the faulty one.
  EXPECT_NE(Traffic(options), first);
}

// Next is asked once per answer. At rate 0.1, 1000 answers should give about 100 faults; the test
// accepts anything between 50 and 150.
TEST(SimFaultsRate, TheRateAndKindsAreKept) {
  FaultOptions options;
  options.rate = 0.1;
  options.seed = 7;
  options.kinds = {FaultKind::Nak};
  FaultPlan plan(options);
  int faults = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::optional<FaultKind> fault = plan.Next();
    if (fault) {
      EXPECT_EQ(*fault, FaultKind::Nak);
      ++faults;
    }
  }
  EXPECT_GT(faults, 50);
  EXPECT_LT(faults, 150);
  // Every answer at rate 1; a scripted answer keeps its own kind.
  options.rate = 1.0;
  options.script = {{3, FaultKind::Order}};
  FaultPlan always(options);
  // At rate 1 every answer gets a fault, taken from the allowed kinds: here only Nak.
  EXPECT_THAT(always.Next(), Optional(FaultKind::Nak));
  EXPECT_THAT(always.Next(), Optional(FaultKind::Nak));
  // Answer 3 is in the script, so it gets Order even though Order is not in the allowed kinds.
  EXPECT_THAT(always.Next(), Optional(FaultKind::Order));
}

TEST(SimFaultsParse, ScriptsAndKinds) {
  // Entries are answer:kind pairs separated by commas; a space after the comma is accepted.
  EXPECT_EQ(ParseFaultScript("3:bcc, 5:silence"),
            (std::map<uint64_t, FaultKind>{{3, FaultKind::Bcc}, {5, FaultKind::Silence}}));
  EXPECT_THAT(ParseFaultScript(""), IsEmpty());
  // Refused: answer 0, a number that is not a number, a missing kind, an unknown kind, a negative
  // number, a space before the colon, and the same answer given twice.
  for (const char* bad : {"0:bcc", "x:bcc", "3", "3:bogus", "-1:nak", "3 :", "3:bcc,3:nak"}) {
    EXPECT_THROW(ParseFaultScript(bad), std::invalid_argument) << bad;
  }
  // The kinds come back in the order given.
  EXPECT_THAT(ParseFaultKinds("bcc,nak,order"),
              ElementsAre(FaultKind::Bcc, FaultKind::Nak, FaultKind::Order));
  EXPECT_THROW(ParseFaultKinds("bcc,crc"), std::invalid_argument);
}

// --- trace ---

// The time as the driver's wire trace prints it (seconds, six decimals, no
// padding), so that the two traces of one exchange merge by time.
TEST(SimTrace, OneLinePerFrameWithTimeBytesMeaningAndNote) {
  // The rx line shows the time, the direction, the bytes in hex, then two spaces and the frame's
  // description.
  const TraceEvent rx{Seconds(18269.25), Direction::Rx, wire::ReadRequest(1, 5, 1), ""};
  EXPECT_EQ(FormatTrace(rx),
            "18269.250000 rx 04 81 85 84 05  read request: instrument 01, parameter 5, BCC 84 ok");
  // A tx event without bytes prints "(nothing)", with the note in brackets.
  const TraceEvent tx{Seconds(2.0), Direction::Tx, {}, "fault: silence"};
  EXPECT_EQ(FormatTrace(tx), "2.000000 tx (nothing) [fault: silence]");
}

}  // namespace
}  // namespace mokta::sim
