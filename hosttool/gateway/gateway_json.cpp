// The gateway's topics and payloads.
#include "gateway/gateway_json.h"

#include <array>
#include <cstdio>
#include <string>

#include "core/messages.h"
#include "core/output.h"

namespace mokta {
namespace {

// A topic level for discovery's node and object ids: letters, digits, '_'
// and '-' only.
std::string DiscoveryId(const std::string& text) {
  // Each input character gives exactly one output character, so the length is kept: "my gate.1"
  // becomes "my_gate_1", and an empty text gives an empty id.
  std::string id;
  for (const char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    id.push_back(kept ? c : '_');
  }
  return id;
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  // An empty optional becomes JSON null instead of being left out, so a set result always carries
  // all six keys.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// For example, a result of -5 gives "failed with result -5".
std::string FailedWith(int32_t result) {
  std::string text = "failed with result ";
  return text.append(std::to_string(result));
}

std::string ChannelTopic(const std::string& prefix, uint32_t channel) {
  return prefix + "/" + std::to_string(channel);
}

nlohmann::ordered_json ReadingFields(const Gate& gate, const Outcome& outcome) {
  nlohmann::ordered_json fields;
  // A read counts as done only with result 0 and at least one value; a zero result with no values
  // still publishes a null value.
  const bool done = outcome.result == 0 && !outcome.values.empty();
  if (!done) {
    fields["value"] = nullptr;
  } else if (gate.count > 0) {
    fields["value"] = outcome.values;
  } else {
    fields["value"] = outcome.values[0];
  }
  fields["result"] = outcome.result;
  if (outcome.result == 0) {
    fields["error"] = nullptr;
  } else {
    // The error falls back to FailedWith when the driver's message shortens to nothing, so a
    // failed read never shows an empty error.
    const std::string shown = ShortMessage(outcome.message);
    fields["error"] = shown.empty() ? FailedWith(outcome.result) : shown;
  }
  return fields;
}

std::string ValuePayload(WallTime time, const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json payload;
  payload["time"] = IsoTime(time);
  // The fields are copied after "time" in their own order, and ordered_json keeps insertion order,
  // so the payload reads time, value, result, error.
  for (const auto& [key, value] : fields.items()) {
    payload[key] = value;
  }
  return JsonText(payload);
}

std::string SetResultPayload(const SetReport& report) {
  nlohmann::ordered_json payload;
  payload["time"] = IsoTime(report.time);
  payload["request"] = report.request;
  payload["result"] = OrNull(report.result);
  payload["error"] =
      report.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(report.error);
  payload["before"] = OrNull(report.before);
  payload["after"] = OrNull(report.after);
  return JsonText(payload);
}

std::string ShownPayload(const std::string& payload, std::size_t limit) {
  std::string shown;
  // Each byte outside 0x20..0x7e becomes four characters such as \x0a, so the text shown can be up
  // to four times the limit long, plus "...".
  for (std::size_t i = 0; i < payload.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(payload[i]);
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7f;
    if (c >= kFirstPrintable && c < kDelete) {
      shown.push_back(static_cast<char>(c));
    } else {
      // Five bytes hold the four characters of \xHH and the terminating NUL that snprintf writes.
      std::array<char, 5> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02x", c);
      shown.append(hex.data());
    }
  }
  // The "..." marks only a cut: with a limit of 64, a 64-byte payload is shown whole and a 70-byte
  // one is shown with "...".
  if (payload.size() > limit) {
    shown.append("...");
  }
  return shown;
}

std::string RequestText(const std::string& payload) {
  // Unlike ShownPayload, the bytes are kept as received; a payload of exactly kShownPayload bytes
  // comes back whole.
  if (payload.size() <= kShownPayload) {
    return payload;
  }
  return payload.substr(0, kShownPayload) + "...";
}

std::vector<OutgoingMessage> DiscoveryMessages(const DiscoveredGate& discovered) {
  // With prefix "lorvant", channel 3 and name "temp.1", node is "lorvant", object is "c3_temp_1",
  // and the config topic is homeassistant/sensor/lorvant/c3_temp_1/config, while the state topic
  // keeps the raw name: lorvant/3/temp.1.
  const std::string node = DiscoveryId(discovered.prefix);
  std::string object = "c";
  object.append(std::to_string(discovered.channel))
      .append("_")
      .append(DiscoveryId(discovered.name));
  const std::string channelTopic = ChannelTopic(discovered.prefix, discovered.channel);
  const std::string stateTopic = channelTopic + "/" + discovered.name;
  nlohmann::ordered_json device;
  // The identifier depends only on the prefix and the channel, so every gate of one channel is
  // grouped under one device.
  device["identifiers"] = {node + "_c" + std::to_string(discovered.channel)};
  device["name"] = discovered.prefix + " channel " + std::to_string(discovered.channel);
  device["model"] = "instruments on " + discovered.port;
  nlohmann::ordered_json sensor;
  sensor["name"] = discovered.name;
  sensor["unique_id"] = node + "_" + object;
  sensor["state_topic"] = stateTopic;
  // A block's state is its first value; all of them are its attributes.
  sensor["value_template"] =
      discovered.gate.count > 0 ? "{{ value_json.value[0] }}" : "{{ value_json.value }}";
  if (discovered.gate.count > 0) {
    sensor["json_attributes_topic"] = stateTopic;
    sensor["json_attributes_template"] = "{{ {'values': value_json.value} | tojson }}";
  }
  // With the "all" mode, the sensor is available only while both topics say so: the gateway's
  // PREFIX/status uses Home Assistant's default payloads (online/offline), and the channel's
  // status uses ok/lost.
  sensor["availability"] = {{{"topic", discovered.prefix + "/status"}},
                            {{"topic", channelTopic + "/status"},
                             {"payload_available", "ok"},
                             {"payload_not_available", "lost"}}};
  sensor["availability_mode"] = "all";
  sensor["device"] = device;
  std::vector<OutgoingMessage> messages;
  messages.push_back(
      {"homeassistant/sensor/" + node + "/" + object + "/config", JsonText(sensor), true});
  // The number entity copies the sensor, so it shares its state, availability and device. Its
  // command topic PREFIX/CHANNEL/NAME/set is matched by the link's PREFIX/+/+/set subscription.
  // Its max is 1 for a bit, 4 for a format code and 65535 for any other gate.
  if (discovered.writable && discovered.gate.count == 0) {
    nlohmann::ordered_json number = sensor;
    number["unique_id"] = node + "_" + object + "_set";
    number["name"] = discovered.name + " set";
    number["command_topic"] = stateTopic + "/set";
    constexpr int kMaxWord = 65535;
    constexpr int kMaxFormatCode = 4;
    number["min"] = 0;
    number["max"] = discovered.gate.IsBit()          ? 1
                    : discovered.gate.IsFormatCode() ? kMaxFormatCode
                                                     : kMaxWord;
    number["step"] = 1;
    number["mode"] = "box";
    messages.push_back(
        {"homeassistant/number/" + node + "/" + object + "/config", JsonText(number), true});
  }
  return messages;
}

}  // namespace mokta
