// The gateway's pieces that need no broker and no line: its configuration,
// the outbox that waits for the broker, when a value is published, and the
// JSON it publishes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "gateway/gateway.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_json.h"
#include "gateway/outbox.h"

namespace mokta {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// ---- the broker's address ----

struct UrlCase {
  // The text given to ParseMqttUrl; host, port and tls are checked only when ok says it must be
  // taken.
  std::string url;
  bool ok;
  std::string host;
  int port;
  bool tls;
};

class MqttUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MqttUrlTest, SplitsOrRefuses) {
  const UrlCase& c = GetParam();
  MqttConfig mqtt;
  std::string problem;
  // ParseMqttUrl fills mqtt and returns whether it took the url; a refusal writes its reason into
  // problem, printed if the result differs from ok.
  ASSERT_EQ(ParseMqttUrl(c.url, mqtt, &problem), c.ok) << problem;
  if (!c.ok) {
    // A refusal must quote the url it refused, so c.url is looked for inside the message.
    EXPECT_NE(problem.find(c.url), std::string::npos) << "the message quotes the url: " << problem;
    return;
  }
  EXPECT_EQ(mqtt.host, c.host);
  EXPECT_EQ(mqtt.port, c.port);
  EXPECT_EQ(mqtt.tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MqttUrlTest,
    ::testing::Values(UrlCase{"mqtt://broker", true, "broker", kDefaultMqttPort, false},
                      UrlCase{"mqtts://broker", true, "broker", kDefaultMqttsPort, true},
                      UrlCase{"mqtt://10.0.0.2:1884", true, "10.0.0.2", 1884, false},
                      UrlCase{"mqtts://[::1]:8884", true, "::1", 8884, true},
                      UrlCase{"mqtt://[::1]", true, "::1", kDefaultMqttPort, false},
                      UrlCase{"tcp://broker:1883", false, "", 0, false},
                      UrlCase{"broker:1883", false, "", 0, false},
                      UrlCase{"mqtt://", false, "", 0, false},
                      UrlCase{"mqtt://:1883", false, "", 0, false},
                      UrlCase{"mqtt://broker:0", false, "", 0, false},
                      UrlCase{"mqtt://broker:65536", false, "", 0, false},
                      UrlCase{"mqtt://broker:x", false, "", 0, false},
                      UrlCase{"mqtt://broker/topic", false, "", 0, false},
                      UrlCase{"mqtt://user@broker", false, "", 0, false},
                      UrlCase{"mqtt://[::1:1883", false, "", 0, false}));

TEST(TopicLevelTest, RefusesWhatMqttGivesAMeaning) {
  // An empty string means the level is taken; "02000:4" shows that a colon may stand in a level.
  EXPECT_EQ(RefusedTopicLevel("setpoint"), "");
  EXPECT_EQ(RefusedTopicLevel("02000:4"), "");
  // Refused: an empty level, a '/', the wildcards '+' and '#', and a NUL byte; the explicit length
  // 3 keeps the NUL, which a plain literal would end the string at.
  for (const std::string& level : {std::string(), std::string("a/b"), std::string("+"),
                                   std::string("a#"), std::string("a\0b", 3)}) {
    EXPECT_NE(RefusedTopicLevel(level), "") << level;
  }
}

// ---- the configuration file ----

class GatewayConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test writes into its own folder named by the random seed and the test's name; a
    // parameterized test's name holds a '/', and create_directories makes every level of it.
    folder_ = std::filesystem::temp_directory_path() /
              ("gateway_config_test_" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  // Removes the folder with whatever the test wrote into it.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = folder_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned and read.
    std::ofstream(path) << text;
    return path.string();
  }

  // A file of the broker's table given and one channel of two gates.
  std::string WithMqtt(const std::string& mqtt, const std::string& gates = R"("01000", "01001")") {
    return Write(
        "gateway.toml",
        "[mqtt]\n" + mqtt + "\n[[channel]]\nport = \"/dev/null\"\ngates = [" + gates + "]\n");
  }

  // Set in SetUp; every file a test writes lives here, and ca_file and password_file are looked up
  // relative to it.
  std::filesystem::path folder_;
};

TEST_F(GatewayConfigTest, TakesEveryKeyAndTheGatesTopics) {
  // Two lines, of which only the first becomes the password, as checked below.
  Write("secret", "s3cret\nsecond line is not read\n");
  Write("ca.crt", "a certificate\n");
  // The gates mix all three forms: a plain address, a table with gate, name and writable, and a
  // table with only gate.
  const std::string path = WithMqtt(
      "url = \"mqtts://broker:8884\"\nclient_id = \"plant\"\nprefix = \"plant/hall2\"\n"
      "qos = 0\nkeepalive = 30\nheartbeat = 5\nca_file = \"ca.crt\"\nusername = \"op\"\n"
      "password_file = \"secret\"\ndiscovery = \"homeassistant\"",
      R"("01000", { gate = "01001", name = "setpoint", writable = true }, { gate = "02000:4" })");
  GatewayConfig config;
  std::string problem;
  ASSERT_TRUE(LoadGatewayConfig(path, config, &problem)) << problem;
  const MqttConfig& mqtt = config.mqtt;
  EXPECT_EQ(mqtt.host, "broker");
  EXPECT_EQ(mqtt.port, 8884);
  EXPECT_TRUE(mqtt.tls);
  EXPECT_EQ(mqtt.clientId, "plant");
  EXPECT_EQ(mqtt.prefix, "plant/hall2");
  EXPECT_EQ(mqtt.qos, 0);
  EXPECT_EQ(mqtt.keepaliveS, 30);
  EXPECT_EQ(mqtt.heartbeatS, 5);
  // ca_file was written relative; the loaded value is joined to the configuration file's folder.
  EXPECT_EQ(mqtt.caFile, (folder_ / "ca.crt").string()) << "relative to the file's folder";
  EXPECT_EQ(mqtt.username, "op");
  EXPECT_TRUE(mqtt.hasPassword);
  EXPECT_EQ(mqtt.password, "s3cret");
  // discovery = "homeassistant" turns this on; another value is refused, as the "discovery"
  // refusal case shows.
  EXPECT_TRUE(mqtt.homeAssistant);
  ASSERT_EQ(config.poll.channels.size(), 1U);
  const PollChannel& channel = config.poll.channels[0];
  ASSERT_EQ(channel.topics.size(), 3U);
  // gates holds each entry's address and topics its name and writable flag, at the same index.
  EXPECT_EQ(channel.gates[1], "01001");
  EXPECT_EQ(channel.topics[0].name, "01000");
  EXPECT_FALSE(channel.topics[0].writable);
  EXPECT_EQ(channel.topics[1].name, "setpoint");
  EXPECT_TRUE(channel.topics[1].writable);
  EXPECT_EQ(channel.topics[2].name, "02000:4") << "a block's default name is the gate as written";
}

TEST_F(GatewayConfigTest, DefaultsOfAPlainBroker) {
  GatewayConfig config;
  std::string problem;
  // Only url is given, so every other value checked below comes from the defaults.
  ASSERT_TRUE(LoadGatewayConfig(WithMqtt("url = \"mqtt://127.0.0.1\""), config, &problem))
      << problem;
  EXPECT_EQ(config.mqtt.port, kDefaultMqttPort);
  EXPECT_EQ(config.mqtt.prefix, "lorvant");
  EXPECT_EQ(config.mqtt.qos, 1);
  EXPECT_EQ(config.mqtt.heartbeatS, 60);
  EXPECT_FALSE(config.mqtt.hasPassword);
  EXPECT_FALSE(config.mqtt.homeAssistant);
  // rfind with position 0 checks only that the id begins with "mokta-gateway-", whatever follows.
  EXPECT_EQ(config.mqtt.clientId.rfind("mokta-gateway-", 0), 0U) << config.mqtt.clientId;
}

// password_env names a variable that is read while the file loads, so it must be set before
// LoadGatewayConfig is called.
TEST_F(GatewayConfigTest, ThePasswordFromTheEnvironment) {
  ::setenv("GATEWAY_TEST_PASSWORD", "from env", 1);
  GatewayConfig config;
  std::string problem;
  ASSERT_TRUE(LoadGatewayConfig(
      WithMqtt("url = \"mqtt://b\"\nusername = \"u\"\npassword_env = \"GATEWAY_TEST_PASSWORD\""),
      config, &problem))
      << problem;
  EXPECT_EQ(config.mqtt.password, "from env");
  ::unsetenv("GATEWAY_TEST_PASSWORD");
}

// mqtt goes under [mqtt]; an empty gates makes the test use the default two gates.
struct BadFileCase {
  const char* what;
  std::string mqtt;
  std::string gates;
  std::string phrase;  // a part of the message
  // Counted in the written file, by WithMqtt's layout.
  int line;            // the line the message names
};

// Takes the folder fixture, so each refusal case writes into a folder of its own.
class GatewayConfigRefusalTest : public GatewayConfigTest,
                                 public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(GatewayConfigRefusalTest, NamesTheFileTheLineAndTheProblem) {
  const BadFileCase& c = GetParam();
  const std::string path = WithMqtt(c.mqtt, c.gates.empty() ? R"("01000", "01001")" : c.gates);
  GatewayConfig config;
  std::string problem;
  ASSERT_FALSE(LoadGatewayConfig(path, config, &problem));
  // The message must hold "PATH:LINE:" with the file's full path, for example
  // ".../gateway.toml:3:" for a key on the mqtt text's second line.
  EXPECT_NE(problem.find(path + ":" + std::to_string(c.line) + ":"), std::string::npos) << problem;
  EXPECT_NE(problem.find(c.phrase), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Files, GatewayConfigRefusalTest,
    ::testing::Values(
        BadFileCase{"no url", "prefix = \"p\"", "", "needs url", 1},
        BadFileCase{"bad url", "url = \"tcp://b\"", "", "tcp://b", 2},
        BadFileCase{"unknown key", "url = \"mqtt://b\"\npasword_file = \"x\"", "", "pasword_file",
                    3},
        BadFileCase{"qos 2", "url = \"mqtt://b\"\nqos = 2", "", "'qos'", 3},
        BadFileCase{"keepalive 1", "url = \"mqtt://b\"\nkeepalive = 1", "", "'keepalive'", 3},
        BadFileCase{"heartbeat 0", "url = \"mqtt://b\"\nheartbeat = 0", "", "'heartbeat'", 3},
        BadFileCase{"empty prefix level", "url = \"mqtt://b\"\nprefix = \"a//b\"", "", "'prefix'",
                    3},
        BadFileCase{"wildcard prefix", "url = \"mqtt://b\"\nprefix = \"a/#\"", "", "'prefix'", 3},
        BadFileCase{"missing CA", "url = \"mqtts://b\"\nca_file = \"none.crt\"", "", "none.crt", 3},
        BadFileCase{"TLS files on plain", "url = \"mqtt://b\"\nca_file = \"gateway.toml\"", "",
                    "mqtts://", 2},
        BadFileCase{"both passwords",
                    "url = \"mqtt://b\"\nusername = \"u\"\npassword_file = \"gateway.toml\"\n"
                    "password_env = \"HOME\"",
                    "", "not both", 5},
        BadFileCase{"password without user", "url = \"mqtt://b\"\npassword_env = \"HOME\"", "",
                    "needs a username", 1},
        BadFileCase{"unset variable",
                    "url = \"mqtt://b\"\nusername = \"u\"\npassword_env = \"GATEWAY_TEST_UNSET\"",
                    "", "GATEWAY_TEST_UNSET", 4},
        BadFileCase{"discovery", "url = \"mqtt://b\"\ndiscovery = \"openhab\"", "", "'discovery'",
                    3},
        BadFileCase{"name twice", "url = \"mqtt://b\"",
                    R"({ gate = "01000", name = "t" }, { gate = "01001", name = "t" })", "twice",
                    5},
        BadFileCase{"status", "url = \"mqtt://b\"", R"({ gate = "01000", name = "status" })",
                    "\"status\"", 5},
        BadFileCase{"slash", "url = \"mqtt://b\"", R"({ gate = "01000", name = "a/b" })", "'/'",
                    5}),
    [](const ::testing::TestParamInfo<BadFileCase>& param) {
      // Spaces become underscores because gtest takes only letters, digits and underscores in a
      // parameter's name, so "qos 2" runs as "qos_2".
      std::string name = param.param.what;
      for (char& c : name) {
        if (c == ' ') {
          c = '_';
        }
      }
      return name;
    });

// ---- the outbox ----

OutgoingMessage Numbered(int n) {
  // Topic "t/N" and payload "N", which the outbox tests follow to see the order.
  return {"t/" + std::to_string(n), std::to_string(n), true};
}

TEST(OutboxTest, KeepsOrderAndDropsTheOldestWhenFull) {
  // Holds three; the five pushes drop 1 and 2, the oldest, so 3, 4 and 5 stay in push order and
  // Dropped counts two.
  Outbox outbox(3);
  for (int n = 1; n <= 5; ++n) {
    outbox.Push(Numbered(n));
  }
  EXPECT_EQ(outbox.Size(), 3U);
  EXPECT_EQ(outbox.Dropped(), 2U);
  std::vector<std::string> taken;
  // Pop gives an empty optional once nothing is left, which ends the loop.
  while (auto message = outbox.Pop()) {
    taken.push_back(message->payload);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"3", "4", "5"}));
}

TEST(OutboxTest, AMessagePutBackComesOutFirstUnlessItIsTheOldestOfAFullOutbox) {
  Outbox outbox(3);
  outbox.Push(Numbered(1));
  outbox.Push(Numbered(2));
  auto first = outbox.Pop();
  ASSERT_TRUE(first);
  // The message taken out goes back in front of "2", so it comes out first again.
  outbox.PutBack(*first);
  EXPECT_EQ(outbox.Pop()->payload, "1");

  outbox.Push(Numbered(3));
  auto second = outbox.Pop();  // "2"
  ASSERT_TRUE(second);
  outbox.Push(Numbered(4));
  outbox.Push(Numbered(5));  // full while "2" was out: it is the oldest, and gives way
  // The outbox is full with 3, 4 and 5, and "2" is older than all of them, so it is the one
  // dropped: the size stays 3, one drop is counted, and "3" comes next.
  outbox.PutBack(*second);
  EXPECT_EQ(outbox.Size(), 3U);
  EXPECT_EQ(outbox.Dropped(), 1U);
  EXPECT_EQ(outbox.Pop()->payload, "3");
}

// ---- when a value is published ----

TEST(ValueWatchTest, OnChangeAndOnTheHeartbeat) {
  // Due tells whether a reading should be published at that moment, with a heartbeat every 60
  // seconds.
  ValueWatch watch(seconds(60));
  // Any point of the steady clock does; only the distances from t0 matter.
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  const nlohmann::ordered_json a = {{"value", 1}, {"result", 0}, {"error", nullptr}};
  const nlohmann::ordered_json b = {{"value", 2}, {"result", 0}, {"error", nullptr}};
  const nlohmann::ordered_json failed = {{"value", nullptr}, {"result", 2}, {"error", "no answer"}};
  EXPECT_TRUE(watch.Due(a, t0)) << "the first reading";
  EXPECT_FALSE(watch.Due(a, t0 + seconds(1)));
  EXPECT_FALSE(watch.Due(a, t0 + seconds(59)));
  // Sixty seconds after the first reading the unchanged value is due again, and one second later
  // it is not.
  EXPECT_TRUE(watch.Due(a, t0 + seconds(60))) << "the heartbeat";
  EXPECT_FALSE(watch.Due(a, t0 + seconds(61)));
  // A reading that differs from the one before is due at once, whatever the heartbeat; the same
  // failure a second later is not, and a return to b is.
  EXPECT_TRUE(watch.Due(b, t0 + seconds(62))) << "a change";
  EXPECT_TRUE(watch.Due(failed, t0 + seconds(63))) << "a failure is a change too";
  EXPECT_FALSE(watch.Due(failed, t0 + seconds(64)));
  EXPECT_TRUE(watch.Due(b, t0 + seconds(65)));
}

// ---- payloads ----

Gate SingleGate(int bit = LORVANT_NO_BIT, int format = LORVANT_FORMAT_PLAIN) {
  // By default the gate has no bit and the plain format; the discovery tests pass a bit or another
  // format to change what it can hold.
  Gate gate;
  gate.address = "01001";
  gate.parsed = GateAddress{1, format, 1, bit, LORVANT_WIDTH_WHOLE};
  return gate;
}

Gate BlockGate() {
  // The parse of a single gate with count 4 makes a block of four values.
  Gate gate = SingleGate();
  gate.address = "02000";
  gate.count = 4;
  return gate;
}

TEST(ValuePayloadTest, TypesOfAValueABlockAndAFailure) {
  // 3723 seconds after midnight is 01:02:03, and the 45 milliseconds show as ".045" in the
  // payload's UTC time.
  const WallTime time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + seconds(3723) +
                        std::chrono::milliseconds(45);
  Outcome single;
  single.values = {300};
  // ReadingFields takes the gate and its outcome and ValuePayload adds the time; a single gate's
  // value is a plain number.
  json payload = json::parse(ValuePayload(time, ReadingFields(SingleGate(), single)));
  EXPECT_EQ(payload, json::parse(R"({"time":"2026-12-13T01:02:03.045Z","value":300,"result":0,
                                     "error":null})"));

  Outcome block;
  block.values = {1, 2, 3, 4};
  // A block's value is an array of every value, in order.
  payload = json::parse(ValuePayload(time, ReadingFields(BlockGate(), block)));
  EXPECT_EQ(payload["value"], json::array({1, 2, 3, 4}));

  Outcome failed;
  failed.result = 2;
  failed.values = {0};
  payload = json::parse(ValuePayload(time, ReadingFields(SingleGate(), failed)));
  EXPECT_TRUE(payload["value"].is_null()) << "a failed read has no value, not its stale word";
  EXPECT_EQ(payload["result"], 2);
  EXPECT_TRUE(payload["error"].is_string());
  EXPECT_NE(payload["error"].get<std::string>(), "");
}

TEST(SetResultPayloadTest, ARefusalHasNullsWhereNothingWasSent) {
  // Only the request and an error: a value refused before anything was sent.
  SetReport report;
  report.request = "abc";
  report.error = "not a whole number: 'abc'";
  json payload = json::parse(SetResultPayload(report));
  EXPECT_TRUE(payload["result"].is_null());
  EXPECT_TRUE(payload["before"].is_null());
  EXPECT_TRUE(payload["after"].is_null());
  EXPECT_EQ(payload["error"], "not a whole number: 'abc'");

  // Starts again from a default report so that nothing of the refusal carries over.
  report = SetReport{};
  report.request = "25";
  report.result = 0;
  report.before = 20;
  report.after = 25;
  payload = json::parse(SetResultPayload(report));
  EXPECT_EQ(payload["result"], 0);
  EXPECT_TRUE(payload["error"].is_null());
  EXPECT_EQ(payload["before"], 20);
  EXPECT_EQ(payload["after"], 25);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) {
    keys.push_back(key);
  }
  // Six keys, the four checked above among them, so a key added or dropped fails here.
  EXPECT_EQ(keys.size(), 6U);
}

TEST(ShownPayloadTest, UnprintableBytesAndLongPayloads) {
  EXPECT_EQ(ShownPayload("12"), "12");
  // The newline, NUL and 0xff bytes each become \x and two lowercase hex digits; printable bytes
  // stay as they are.
  EXPECT_EQ(ShownPayload(std::string("1\n\0\xff", 4)), "1\\x0a\\x00\\xff");
  const std::string shown = ShownPayload(std::string(1000, '7'));
  // A 1000-byte payload shows as its first 64 bytes followed by "...".
  EXPECT_EQ(shown, std::string(64, '7') + "...");
}

// ---- Home Assistant discovery ----

TEST(DiscoveryTest, ASensorForEveryGateAndANumberForAWritableSingleGate) {
  // The discovery topic takes the prefix with its '/' and space turned into '_' and "c" plus the
  // channel number before the name, giving "plant_hall_2/c3_alarm", while the state topic keeps
  // "plant/hall 2/3/alarm" as given.
  DiscoveredGate bit{"plant/hall 2", 3, "alarm", "/dev/ttyUSB0", SingleGate(3), true};
  std::vector<OutgoingMessage> messages = DiscoveryMessages(bit);
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].topic, "homeassistant/sensor/plant_hall_2/c3_alarm/config");
  EXPECT_EQ(messages[1].topic, "homeassistant/number/plant_hall_2/c3_alarm/config");
  EXPECT_TRUE(messages[0].retained && messages[1].retained);
  const json sensor = json::parse(messages[0].payload);
  EXPECT_EQ(sensor["state_topic"], "plant/hall 2/3/alarm");
  EXPECT_EQ(sensor["value_template"], "{{ value_json.value }}");
  const json number = json::parse(messages[1].payload);
  EXPECT_EQ(number["command_topic"], "plant/hall 2/3/alarm/set");
  // A bit holds at most 1; below, a format code holds 4 and a whole word 65535.
  EXPECT_EQ(number["max"], 1) << "a bit";
  EXPECT_NE(number["unique_id"], sensor["unique_id"]);

  DiscoveredGate code{"p", 0, "mode", "COM1", SingleGate(LORVANT_NO_BIT, LORVANT_FORMAT_CODE),
                      true};
  EXPECT_EQ(json::parse(DiscoveryMessages(code)[1].payload)["max"], 4);
  DiscoveredGate word{"p", 0, "sp", "COM1", SingleGate(), true};
  EXPECT_EQ(json::parse(DiscoveryMessages(word)[1].payload)["max"], 65535);
  DiscoveredGate readOnly{"p", 0, "pv", "COM1", SingleGate(), false};
  // Not writable: the sensor alone, with no number.
  EXPECT_EQ(DiscoveryMessages(readOnly).size(), 1U);
}

TEST(DiscoveryTest, ABlockIsASensorOfItsFirstValueWithEveryValueAsAttributes) {
  // In the discovery topic the name's ':' becomes '_', so "02000:4" gives "c0_02000_4"; the
  // attributes topic keeps the name as written.
  DiscoveredGate block{"p", 0, "02000:4", "COM1", BlockGate(), true};
  const std::vector<OutgoingMessage> messages = DiscoveryMessages(block);
  ASSERT_EQ(messages.size(), 1U) << "a block takes no write";
  EXPECT_EQ(messages[0].topic, "homeassistant/sensor/p/c0_02000_4/config");
  const json sensor = json::parse(messages[0].payload);
  // The sensor shows the first element of the value array.
  EXPECT_EQ(sensor["value_template"], "{{ value_json.value[0] }}");
  EXPECT_EQ(sensor["json_attributes_topic"], "p/0/02000:4");
}

}  // namespace
}  // namespace mokta
