// The poll configuration file: channels, their line settings and gates,
// with every refusal naming the file and the line.
#include "poll/poll_config.h"

#include <toml++/toml.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/tool_limits.h"
#include "mokta/input_file.h"
#include "platform/platform.h"

namespace mokta {
namespace {

std::string Where(const std::string& path, const toml::node& node) {
  return path + ":" + std::to_string(node.source().begin.line) + ": ";
}

// A missing key leaves value as it was and succeeds, so callers load value with the default first.
// A present key must be an integer from low to high inclusive. For example, with the range 5 to 8,
// "data_bits = 9" is refused, and so is "baud = 9600.0", because is_integer is false for a float.
bool ReadInteger(const std::string& path, const toml::table& table, const char* key, long long low,
                 long long high, long long& value, std::string* problem) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return true;
  }
  const auto number = node->value<long long>();
  if (!node->is_integer() || !number || *number < low || *number > high) {
    *problem = Where(path, *node) + "'" + key + "' must be a whole number from " +
               std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  value = *number;
  return true;
}

// A gate of a channel's gates: "ADDRESS" or "ADDRESS:N", or a table with
// the gate and, for the gateway, its topic's name and whether it may be
// written. text and topic are set when it is usable.
bool ReadGate(const std::string& path, const toml::node& gate, std::string& text, GateTopic& topic,
              std::string* problem) {
  constexpr const char* kForms =
      R"(a gate is "ADDRESS", "ADDRESS:N" or { gate = "ADDRESS", name = "...", writable = true })";
  const toml::table* table = gate.as_table();
  // A bare string is its own address, and a table carries the address under "gate". A table
  // without "gate" and a value that is not a string both get the forms message, placed at the gate
  // node when there is no "gate" key.
  const toml::node* address = table != nullptr ? table->get("gate") : &gate;
  const auto given = address != nullptr ? address->value<std::string>() : std::nullopt;
  if (!given) {
    *problem = Where(path, address != nullptr ? *address : gate) + kForms;
    return false;
  }
  text = *given;
  // The topic defaults to the gate text as written and to not writable; the table's name and
  // writable keys below replace these defaults.
  topic = GateTopic{text, false};
  if (table == nullptr) {
    return true;
  }
  // Unknown keys are refused before name and writable are read, so a misspelt key is reported
  // rather than silently ignored.
  for (const auto& [key, node] : *table) {
    if (key.str() != "gate" && key.str() != "name" && key.str() != "writable") {
      *problem = Where(path, node) + "unknown key '" + std::string(key.str()) +
                 "' in a gate: it takes gate, name and writable";
      return false;
    }
  }
  if (const toml::node* name = table->get("name")) {
    const auto value = name->value<std::string>();
    // The is_string test keeps any other kind of value from passing as a name, and an empty name
    // is refused as well.
    if (!name->is_string() || !value || value->empty()) {
      *problem = Where(path, *name) + "'name' must be a string that is not empty";
      return false;
    }
    topic.name = *value;
  }
  if (const toml::node* writable = table->get("writable")) {
    if (!writable->is_boolean()) {
      *problem = Where(path, *writable) + "'writable' must be true or false";
      return false;
    }
    // is_boolean was checked just above, so the false fallback is never taken.
    topic.writable = writable->value_or(false);
  }
  return true;
}

// A channel's gates, each once: a gate given twice would be read twice a
// round and counted as two.
bool ReadGates(const std::string& path, const toml::table& table, PollChannel& channel,
               std::string* problem) {
  // A missing "gates" key gives an empty view whose as_array is null, so a missing key, a value
  // that is not an array and an empty list all get the same message at the channel's line.
  const toml::array* gates = table["gates"].as_array();
  if (gates == nullptr || gates->empty()) {
    *problem = Where(path, table) + "a [[channel]] needs gates = [\"ADDRESS\", ...]";
    return false;
  }
  std::map<std::string, std::size_t> seen;  // a gate in capitals, and its line
  for (const toml::node& gate : *gates) {
    std::string text;
    GateTopic topic;
    if (!ReadGate(path, gate, text, topic, problem)) {
      return false;
    }
    std::string gateProblem;
    // GateFromText checks the gate's syntax, and its message gets this gate's own FILE:LINE
    // prefix.
    if (!GateFromText(text, &gateProblem)) {
      *problem = Where(path, gate) + gateProblem;
      return false;
    }
    // The key is the whole text, suffix included, in capitals, so gates that differ only in letter
    // case count as duplicates.
    std::string key = text;
    for (char& c : key) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // On a duplicate, emplace returns the entry already stored, and its line becomes the "first on
    // line" in the message.
    if (const auto [earlier, fresh] = seen.emplace(key, gate.source().begin.line); !fresh) {
      *problem = Where(path, gate) + "gate " + text + " is given twice (first on line " +
                 std::to_string(earlier->second) + ")";
      return false;
    }
    // gates, gateOrigins and topics are pushed together, so index i in each of them describes the
    // same gate.
    channel.gates.push_back(text);
    channel.gateOrigins.push_back(Where(path, gate));
    channel.topics.push_back(std::move(topic));
  }
  return true;
}

bool ReadChannel(const std::string& path, const toml::table& table, PollChannel& channel,
                 std::string* problem) {
  // The transparent comparator lets contains take the string_view from key.str() without building
  // a std::string.
  static const std::set<std::string, std::less<>> kKeys{
      "port", "baud", "data_bits", "parity", "stop_bits", "timeout", "number", "gates"};
  for (const auto& [key, node] : table) {
    if (!kKeys.contains(key.str())) {
      *problem = Where(path, node) + "unknown key '" + std::string(key.str()) + "' in [[channel]]";
      return false;
    }
  }
  const auto port = table["port"].value<std::string>();
  if (!port || port->empty()) {
    *problem = Where(path, table) + "a [[channel]] needs port = \"...\"";
    return false;
  }
  // RefusedPort gives an empty string for a port it accepts; a refusal is placed at the port key's
  // line.
  if (const std::string refusal = RefusedPort(*port); !refusal.empty()) {
    *problem = Where(path, *table.get("port")) + refusal;
    return false;
  }
  channel.line.port = *port;
  // These locals start from channel.line's defaults, so an absent key keeps its default. They are
  // held as long long so the range checks run before the narrowing casts below.
  long long baud = channel.line.baudRate;
  long long dataBits = channel.line.dataBits;
  long long timeout = channel.line.timeoutMs;
  long long number = channel.line.channelNumber;
  if (!ReadInteger(path, table, "baud", kMinBaudRate, kMaxBaudRate, baud, problem) ||
      !ReadInteger(path, table, "data_bits", 5, 8, dataBits, problem) ||
      !ReadInteger(path, table, "timeout", kMinTimeoutMs, kMaxTimeoutMs, timeout, problem) ||
      !ReadInteger(path, table, "number", 0, 4294967295LL, number, problem)) {
    return false;
  }
  if (const toml::node* stopBits = table.get("stop_bits")) {
    // 1, 1.5 or 2, coded as LineSettings codes them: 0, 1, 2.
    const auto bits = stopBits->value<double>();
    // value<double> also accepts an integer such as 2, since is_number covers integers and floats.
    // The exact comparisons are sound because 1, 1.5 and 2 are exact in binary.
    if (!stopBits->is_number() || !bits || (*bits != 1.0 && *bits != 1.5 && *bits != 2.0)) {
      *problem = Where(path, *stopBits) + "'stop_bits' must be 1, 1.5 or 2";
      return false;
    }
    channel.line.stopBits = *bits == 1.0   ? LORVANT_STOP_BITS_ONE
                            : *bits == 1.5 ? LORVANT_STOP_BITS_ONE_AND_HALF
                                           : LORVANT_STOP_BITS_TWO;
  }
  channel.line.baudRate = static_cast<uint16_t>(baud);
  channel.line.dataBits = static_cast<uint16_t>(dataBits);
  channel.line.timeoutMs = static_cast<int>(timeout);
  channel.line.channelNumber = static_cast<uint32_t>(number);
  // RefusedFraming judges channel.line as a whole, so it runs after every number is stored. Parity
  // is set only after this check, so the check sees the default parity. A refusal is placed at
  // stop_bits when that key is given, otherwise at the channel table.
  if (const std::string refusal = RefusedFraming(channel.line); !refusal.empty()) {
    const toml::node* stopBits = table.get("stop_bits");
    *problem = Where(path, stopBits != nullptr ? *stopBits : table) + refusal;
    return false;
  }
  if (const toml::node* parity = table.get("parity")) {
    const auto name = parity->value<std::string>();
    // find runs only when parity is a string; any other value falls to end() and gets the same
    // message.
    const auto found = name ? ParityNames().find(*name) : ParityNames().end();
    if (found == ParityNames().end()) {
      *problem = Where(path, *parity) + "'parity' must be none, odd, even, mark or space";
      return false;
    }
    channel.line.parity = found->second;
  }
  return ReadGates(path, table, channel, problem);
}

}  // namespace

// config's existing values act as defaults. The function returns at the first problem, and config
// may by then hold settings and channels that were read before that problem.
bool LoadPollConfig(const std::string& path, PollConfig& config, std::string* problem) {
  // A folder would otherwise parse as an empty file, missing its channels.
  *problem = InputFileProblem(path, "configuration file");
  if (!problem->empty()) {
    return false;
  }
  toml::table root;
  try {
    // A parse error is turned into the same "FILE:LINE: " form as every other refusal.
    root = toml::parse_file(path);
  } catch (const toml::parse_error& error) {
    *problem = path + ":" + std::to_string(error.source().begin.line) + ": " +
               std::string(error.description());
    return false;
  }
  // mqtt is accepted here but not read; any other top-level key is refused at its line.
  for (const auto& [key, node] : root) {
    if (key.str() != "interval" && key.str() != "rounds" && key.str() != "plan" &&
        key.str() != "channel" && key.str() != "mqtt") {
      *problem = Where(path, node) + "unknown key '" + std::string(key.str()) + "'";
      return false;
    }
  }
  long long interval = config.intervalMs;
  long long rounds = config.rounds;
  if (!ReadInteger(path, root, "interval", 0, kMaxIntervalMs, interval, problem) ||
      !ReadInteger(path, root, "rounds", 0, kMaxRounds, rounds, problem)) {
    return false;
  }
  config.intervalMs = static_cast<int>(interval);
  config.rounds = static_cast<long>(rounds);
  if (const toml::node* plan = root.get("plan")) {
    if (!plan->is_boolean()) {
      *problem = Where(path, *plan) + "'plan' must be true or false";
      return false;
    }
    config.plan = plan->value_or(true);
  }
  const toml::array* channels = root["channel"].as_array();
  // "channel" written as a single [channel] table is not an array, so it gets the same message as
  // having no channel at all.
  if (channels == nullptr || channels->empty()) {
    *problem = path + ": no [[channel]] in the file";
    return false;
  }
  for (const toml::node& node : *channels) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      *problem = Where(path, node) + "'channel' must be an array of tables: [[channel]]";
      return false;
    }
    PollChannel channel;
    if (!ReadChannel(path, *table, channel, problem)) {
      return false;
    }
    // One port has one channel: a second would find it busy.
    for (const PollChannel& earlier : config.channels) {
      // The test uses SamePort rather than string equality, so COM5 and \\.\com5 clash. The
      // refusal is placed at the later channel's port line.
      if (SamePort(earlier.line.port, channel.line.port)) {
        *problem = Where(path, *table->get("port")) + "port " + channel.line.port +
                   " already has a channel (" + earlier.line.port +
                   "); a port takes one channel, with all its gates";
        return false;
      }
    }
    config.channels.push_back(std::move(channel));
  }
  return true;
}

bool SamePort(const std::string& first, const std::string& second) {
  // Windows names a port in any case, and COM5 is also \\.\COM5.
  const auto windowsForm = [](std::string text) {
    for (char& c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    constexpr std::string_view kDevicePrefix = R"(\\.\)";
    // The prefix has no letters, so lowering the text first does not stop it from matching.
    if (text.starts_with(kDevicePrefix)) {
      text.erase(0, kDevicePrefix.size());
    }
    return text;
  };
  if (windowsForm(first) == windowsForm(second)) {
    return true;
  }
  // The devices the driver opens: a COMn alias (LORVANT_COMn) names the
  // device of its value.
  const std::string firstDevice = PortDevice(first);
  const std::string secondDevice = PortDevice(second);
  if (firstDevice == secondDevice) {
    return true;
  }
  // Both named through links; equivalent() does not take devices.
  std::error_code firstError;
  std::error_code secondError;
  const auto firstPath = std::filesystem::canonical(firstDevice, firstError);
  const auto secondPath = std::filesystem::canonical(secondDevice, secondError);
  // Both paths must resolve. If either canonical call fails, the ports count as different unless
  // one of the earlier text tests already matched.
  return !firstError && !secondError && firstPath == secondPath;
}

}  // namespace mokta
