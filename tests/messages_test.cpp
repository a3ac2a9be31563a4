// The log lines a host may rely on (lorvant/messages.h) against what the
// driver logs for each failure they name: the host tool tells a silent
// instrument, a missing parameter, a refused write and a lost port apart by
// these texts, so a line the driver no longer logs as the header says
// breaks this test, not the tool's results in silence.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lorvant/messages.h"
#include "lorvant/records.h"
#include "support/fake_serial.h"
#include "support/log_capture.h"
#include "support/scripted_channel.h"

namespace lorvant {
namespace {

using ::lorvant::testing::Bytes;
using ::lorvant::testing::kEotReply;
using ::lorvant::testing::kNakFrame;
using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;
using ::lorvant::testing::ScriptedChannel;

const Bytes kReadReply{0x02, 0x85, 0x80, 0x81, 0x82, 0x03, 0x85};  // parameter 5: 130
constexpr const char* kGateName = "G";

// A header format filled in as the driver fills it.
std::string Filled(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Filled(const char* format, ...) {
  std::array<char, 256> text{};
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  return text.data();
}

struct ContractCase {
  const char* name;
  uint32_t functionCode;
  std::vector<Bytes> answers;  // the instrument's, frame by frame
  bool portGone;               // every write and every status call fails
  int32_t result;
  std::vector<std::string> lines;  // logged in this order, others between them
};

class MessagesContractTest : public ::testing::TestWithParam<ContractCase> {};

TEST_P(MessagesContractTest, TheDriverLogsTheHeadersTextsForEachFailure) {
  const ContractCase& c = GetParam();
  ScriptedChannel line;
  line.Then(c.answers);
  if (c.portGone) {
    line.fake.FailAlways("WriteFile");
    line.fake.FailAlways("ClearCommError");
  }
  std::array<uint16_t, 2> values{0, 130};
  GateRecord gate{};
  gate.gateName = kGateName;
  gate.address = GateAddress{0x01, LORVANT_FORMAT_PLAIN, 5, LORVANT_NO_BIT, LORVANT_WIDTH_WHOLE};
  gate.valueCount = 1;
  gate.valueBuffer = values.data();
  LogCapture log;
  VpiRequest request{&line.channel, c.functionCode, 0, 0, &gate};
  EXPECT_EQ(VpiMain(&request), c.result);

  std::vector<std::string> logged;
  for (const LogLine& entry : log.Lines()) {
    logged.push_back(entry.message);
  }
  auto from = logged.begin();
  for (const std::string& expected : c.lines) {
    const auto found = std::find(from, logged.end(), expected);
    ASSERT_NE(found, logged.end()) << "\"" << expected << "\" not logged (in this order)";
    from = found + 1;
  }
}

const ContractCase kContractCases[] = {
    {"SilentInstrument",
     LORVANT_FC_SINGLE_READ,
     {{}, {}, {}},
     false,
     2,
     {LORVANT_LOG_NO_REPLY, LORVANT_LOG_NO_REPLY, LORVANT_LOG_NO_REPLY,
      Filled(LORVANT_LOG_READ_RESULT, 2, kGateName)}},
    {"MissingParameter",
     LORVANT_FC_SINGLE_READ,
     {kEotReply},
     false,
     1,
     {LORVANT_LOG_NO_PARAMETER, Filled(LORVANT_LOG_READ_RESULT, 1, kGateName)}},
    {"WriteToASilentInstrument",
     LORVANT_FC_SINGLE_WRITE,
     {{}, {}, {}},
     false,
     1,
     {Filled(LORVANT_LOG_READ_RESULT, 2, kGateName), LORVANT_LOG_WRITE_READ_FAILED,
      Filled(LORVANT_LOG_WRITE_RESULT, 1, kGateName)}},
    {"WriteRefused",
     LORVANT_FC_SINGLE_WRITE,
     {kReadReply, kNakFrame, kNakFrame, kNakFrame},
     false,
     1,
     {LORVANT_LOG_REPLY_NAK, Filled(LORVANT_LOG_WRITE_REPLY_FAILED, 1), LORVANT_LOG_REPLY_NAK,
      Filled(LORVANT_LOG_WRITE_REPLY_FAILED, 2), LORVANT_LOG_REPLY_NAK,
      Filled(LORVANT_LOG_WRITE_REPLY_FAILED, 3), Filled(LORVANT_LOG_WRITE_RESULT, 1, kGateName)}},
    {"PortGone",
     LORVANT_FC_SINGLE_READ,
     {},
     true,
     2,
     {LORVANT_LOG_PORT_STATE_FAILED, LORVANT_LOG_SEND_FAILED,
      Filled(LORVANT_LOG_READ_RESULT, 2, kGateName)}},
};

INSTANTIATE_TEST_SUITE_P(Failures, MessagesContractTest, ::testing::ValuesIn(kContractCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A port that does not open: the operation's line, then the port's name, the
// step and the system's error.
TEST(MessagesContractTest, APortThatDoesNotOpenIsNamedWithTheSystemsReason) {
  ::lorvant::testing::FakeSerial fake;
  fake.FailCall("CreateFileA");
  fake.lastError = 5;
  fake.lastErrorText = "Access is denied.";
  ChannelContext channel{};
  ColdStartRecord record{};
  std::strncpy(record.portName, "COM7", sizeof(record.portName) - 1);
  record.portInUse = 1;
  LogCapture log;
  VpiRequest request{&channel, LORVANT_FC_COLD_START, 0, 0, &record};
  ASSERT_EQ(VpiMain(&request), 0);
  std::vector<LogLine> expected{
      {KYRPRO_LEVEL_OPERATOR, LORVANT_LOG_COLD_START_OPEN_FAILED},
      {KYRPRO_LEVEL_OPERATOR,
       Filled(LORVANT_LOG_PORT_FAILURE, "COM7", "did not open", "Access is denied", 5UL)}};
  const auto found =
      std::search(log.Lines().begin(), log.Lines().end(), expected.begin(), expected.end());
  EXPECT_NE(found, log.Lines().end());
}

}  // namespace
}  // namespace lorvant
