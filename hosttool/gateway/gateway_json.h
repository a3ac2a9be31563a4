// What the gateway publishes, as text: the topics of a channel's gates and
// the JSON of their values, of a write's outcome and of the discovery
// messages. Values have the types of mokta's JSON rows: numbers as numbers,
// a block as an array, null for what is absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "gateway/outbox.h"

namespace mokta {

using WallTime = std::chrono::system_clock::time_point;

// PREFIX/CHANNEL, the level above a channel's gates and its status.
std::string ChannelTopic(const std::string& prefix, uint32_t channel);

// The error of a failure the driver said nothing of.
std::string FailedWith(int32_t result);

// A gate's reading without its time: "value" (a number, an array for a
// block, null when the read failed), "result" and "error" (null when the
// read was done). Two readings alike are one value unchanged.
nlohmann::ordered_json ReadingFields(const Gate& gate, const Outcome& outcome);

// The value topic's payload: {"time", "value", "result", "error"}.
std::string ValuePayload(WallTime time, const nlohmann::ordered_json& fields);

// The outcome of a set message, published on its set/result topic.
struct SetReport {
  WallTime time;
  std::string request;  // the payload as it came, cut short when too long
  // The driver's result, or none when nothing was sent (the message was
  // refused).
  std::optional<int32_t> result;
  std::string error;  // "" when the write was done
  std::optional<unsigned> before;
  std::optional<unsigned> after;
};

// {"time", "request", "result", "error", "before", "after"}.
std::string SetResultPayload(const SetReport& report);

// How much of a set payload a result or a log line shows.
constexpr std::size_t kShownPayload = 64;

// What of a client's text (a set payload, a topic) a log line shows: the
// first limit bytes of a long one, and no byte outside printable ASCII
// (shown as \xHH), so that a line carries no control characters.
std::string ShownPayload(const std::string& payload, std::size_t limit = kShownPayload);

// A set payload as its result's "request" gives it: as received, the first
// kShownPayload bytes of a long one followed by "...".
std::string RequestText(const std::string& payload);

// A gate as the discovery messages describe it.
struct DiscoveredGate {
  std::string prefix;
  uint32_t channel = 0;
  std::string name;  // its topic's last level
  std::string port;
  Gate gate;
  bool writable = false;
};

// The retained configuration messages of Home Assistant's MQTT discovery
// for a gate: a sensor, and for a writable single gate a number too, on
// homeassistant/<component>/<node>/<object>/config.
std::vector<OutgoingMessage> DiscoveryMessages(const DiscoveredGate& discovered);

}  // namespace mokta
