// Reading the IFG pseudo-gate: no line traffic, the channel's gap handed to
// the host's conversion function.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "address/parser.h"
#include "common/log.h"
#include "exchange/read.h"
#include "lorvant/records.h"
#include "support/log_capture.h"

namespace lorvant {
namespace {

using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;

// Fixture for a gate of format kFormatIfg on a channel whose gap is 12. The two value words start
// as markers 0x1111 and 0x2222, so the test can see which word a read writes and which it leaves
// alone.
class ReadIfgGate : public ::testing::Test {
 protected:
  ReadIfgGate() {
    channel_.ifg = 12;
    channel_.portHandle = &channel_;  // any non-null handle: the port counts as open
    gate_.gateName = "GAP";
    gate_.address = GateAddress{0, kFormatIfg, 0, kNoBit, kWholeWidth};
    gate_.valueCount = 1;
    gate_.valueBuffer = values_.data();
  }

  // Sends one single-read request for the gate through VpiMain and returns its answer code.
  int32_t Read() {
    VpiRequest request{&channel_, LORVANT_FC_SINGLE_READ, 0, 0, &gate_};
    return VpiMain(&request);
  }

  ChannelContext channel_{};
  GateRecord gate_{};
  std::array<uint16_t, 2> values_{0x1111, 0x2222};
  LogCapture log_;
};

TEST_F(ReadIfgGate, GapArrivesInTheValueWord) {
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(values_[0], 0x1111);
  // As with any single read, the value goes to the second word and the first keeps its marker. No
  // line is logged on success.
  EXPECT_EQ(values_[1], 12);
  EXPECT_THAT(log_.Lines(), ::testing::IsEmpty());
}

TEST_F(ReadIfgGate, ConversionCodeIsLoggedAndReturned) {
  gate_.valueBuffer = nullptr;  // the runtime's conversion refuses with 1
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(log_.Lines(),
              ::testing::ElementsAre(
                  LogLine{kLogDetail, "MOKTA> DoRead() UnCook err. 1 for gate GAP"},
                  LogLine{kLogDetail, "MOKTA> SingleRead(), ret val is 1 for gate 'GAP'"}));
}

// A closed port answers 1 before any conversion runs, so the second word keeps 0x2222 and only the
// SingleRead result line is logged.
TEST_F(ReadIfgGate, ClosedPortAnswersOneWithoutConversion) {
  channel_.portHandle = nullptr;
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(values_[1], 0x2222);
  EXPECT_THAT(log_.Lines(), ::testing::ElementsAre(LogLine{
                                kLogDetail, "MOKTA> SingleRead(), ret val is 1 for gate 'GAP'"}));
}

// A null gate name is logged as an empty pair of quotes instead of being dereferenced.
TEST_F(ReadIfgGate, GateWithoutNameIsLoggedWithAnEmptyName) {
  channel_.portHandle = nullptr;
  gate_.gateName = nullptr;
  EXPECT_EQ(Read(), 1);
  EXPECT_THAT(log_.Lines(), ::testing::ElementsAre(LogLine{
                                kLogDetail, "MOKTA> SingleRead(), ret val is 1 for gate ''"}));
}

}  // namespace
}  // namespace lorvant
