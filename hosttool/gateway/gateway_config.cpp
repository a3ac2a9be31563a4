// The gateway's configuration file: the poll's channels, the [mqtt] table,
// the gates' topics; every refusal names the file and the line.
#include "gateway/gateway_config.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "mokta/input_file.h"

namespace mokta {
namespace {

// "PATH:LINE: ", the prefix that every refusal in this file starts with.
std::string Where(const std::string& path, const toml::node& node) {
  return path + ":" + std::to_string(node.source().begin.line) + ": ";
}

// A file the table names, found from the configuration file's folder.
std::filesystem::path FromFolderOf(const std::string& path, const std::string& file) {
  // With /etc/mokta/gw.toml, "ca.pem" becomes /etc/mokta/ca.pem, and an absolute name is kept as
  // given. For a bare configuration name such as "gw.toml", the parent is empty, so the file is
  // looked for in the working directory.
  const std::filesystem::path named(file);
  return named.is_absolute() ? named : std::filesystem::path(path).parent_path() / named;
}

// The checks run in a fixed order and stop at the first refusal, which leaves its text in problem.
// The MqttTable holds references to the path, the table and the target, so it must not outlive
// them.
class MqttTable {
 public:
  MqttTable(const std::string& path, const toml::table& table, MqttConfig& mqtt)
      : path_(path), table_(table), mqtt_(mqtt) {}

  bool Read(std::string* problem) {
    return KnownKeys(problem) && Address(problem) && Integers(problem) && Prefix(problem) &&
           Files(problem) && Login(problem) && Discovery(problem);
  }

 private:
  bool KnownKeys(std::string* problem) const {
    static const std::set<std::string, std::less<>> kKeys{
        "url",           "client_id",    "prefix",    "qos",      "keepalive",
        "heartbeat",     "ca_file",      "cert_file", "key_file", "username",
        "password_file", "password_env", "discovery"};
    // Only the first unknown key, in the table's iteration order, is reported.
    const auto unknown = std::find_if(table_.begin(), table_.end(), [](const auto& entry) {
      return !kKeys.contains(entry.first.str());
    });
    if (unknown != table_.end()) {
      *problem = Where(path_, unknown->second) + "unknown key '" +
                 std::string(unknown->first.str()) + "' in [mqtt]";
      return false;
    }
    return true;
  }

  // A string key: false (and why) when it is there but no string.
  bool Text(const char* key, std::string& value, std::string* problem) const {
    // An absent key keeps value as it was, so any default stays.
    const toml::node* node = table_.get(key);
    if (node == nullptr) {
      return true;
    }
    const auto text = node->value<std::string>();
    // A key that is present but empty is refused. A value left empty after this call therefore
    // always means the key was absent.
    if (!node->is_string() || !text || text->empty()) {
      *problem = Where(path_, *node) + "'" + key + "' must be a string that is not empty";
      return false;
    }
    value = *text;
    return true;
  }

  bool Integer(const char* key, int low, int high, int& value, std::string* problem) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) {
      return true;
    }
    const auto number = node->value<long long>();
    // The range is inclusive. A float such as 1.0 is refused, because is_integer is false for it.
    if (!node->is_integer() || !number || *number < low || *number > high) {
      *problem = Where(path_, *node) + "'" + key + "' must be a whole number from " +
                 std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    value = static_cast<int>(*number);
    return true;
  }

  bool Address(std::string* problem) const {
    const toml::node* url = table_.get("url");
    if (url == nullptr) {
      *problem = Where(path_, table_) + "[mqtt] needs url = \"mqtt://HOST:PORT\" (or mqtts://)";
      return false;
    }
    std::string text;
    if (!Text("url", text, problem)) {
      return false;
    }
    std::string why;
    // ParseMqttUrl reports without a location, so the url's line is added here.
    if (!ParseMqttUrl(text, mqtt_, &why)) {
      *problem = Where(path_, *url) + why;
      return false;
    }
    return Text("client_id", mqtt_.clientId, problem);
  }

  bool Integers(std::string* problem) const {
    // qos accepts only 0 and 1.
    return Integer("qos", 0, 1, mqtt_.qos, problem) &&
           Integer("keepalive", kMinKeepaliveS, kMaxKeepaliveS, mqtt_.keepaliveS, problem) &&
           Integer("heartbeat", 1, kMaxHeartbeatS, mqtt_.heartbeatS, problem);
  }

  bool Prefix(std::string* problem) const {
    if (!Text("prefix", mqtt_.prefix, problem)) {
      return false;
    }
    // Levels of its own are allowed ("plant/hall2"), empty ones are not.
    std::string_view rest = mqtt_.prefix;
    // Each level between slashes is checked. "plant/hall2" checks "plant" and then "hall2".
    // "plant//x" and "plant/" are refused, because the empty level fails RefusedTopicLevel.
    for (;;) {
      const auto slash = rest.find('/');
      if (const std::string refusal = RefusedTopicLevel(std::string(rest.substr(0, slash)));
          !refusal.empty()) {
        *problem = Where(path_, *table_.get("prefix")) + "'prefix': " + refusal;
        return false;
      }
      if (slash == std::string_view::npos) {
        return true;
      }
      rest.remove_prefix(slash + 1);
    }
  }

  // A file key: found from the configuration's folder and readable.
  bool File(const char* key, std::string& value, std::string* problem) const {
    if (!Text(key, value, problem)) {
      return false;
    }
    if (value.empty()) {
      return true;
    }
    // The resolved path is stored, so later readers of the file do not depend on the working
    // directory.
    value = FromFolderOf(path_, value).string();
    if (const std::string refusal = InputFileProblem(value, key); !refusal.empty()) {
      *problem = Where(path_, *table_.get(key)) + refusal;
      return false;
    }
    return true;
  }

  bool Files(std::string* problem) const {
    if (!File("ca_file", mqtt_.caFile, problem) || !File("cert_file", mqtt_.certFile, problem) ||
        !File("key_file", mqtt_.keyFile, problem)) {
      return false;
    }
    // The pair is checked only after all three files are found readable. A key_file without a
    // cert_file fails here, before the TLS check below.
    if (mqtt_.certFile.empty() != mqtt_.keyFile.empty()) {
      *problem = Where(path_, table_) + "cert_file and key_file go together: give both or neither";
      return false;
    }
    if (!mqtt_.tls && (!mqtt_.caFile.empty() || !mqtt_.certFile.empty())) {
      *problem = Where(path_, *table_.get("url")) +
                 "ca_file, cert_file and key_file are for TLS: use an mqtts:// url";
      return false;
    }
    return true;
  }

  // The user name, and the password from a file or the environment: never
  // from the command line, where any user's ps shows it.
  bool Login(std::string* problem) const {
    std::string file;
    std::string variable;
    if (!Text("username", mqtt_.username, problem) || !Text("password_file", file, problem) ||
        !Text("password_env", variable, problem)) {
      return false;
    }
    if (!file.empty() && !variable.empty()) {
      *problem = Where(path_, *table_.get("password_env")) +
                 "give password_file or password_env, not both";
      return false;
    }
    // Only the first line of the password file is used, with a trailing CR dropped for files with
    // CRLF line ends. An empty first line still counts as a password.
    if (!file.empty()) {
      const auto found = FromFolderOf(path_, file);
      if (const std::string refusal = InputFileProblem(found, "password file"); !refusal.empty()) {
        *problem = Where(path_, *table_.get("password_file")) + refusal;
        return false;
      }
      std::ifstream in(found);
      std::getline(in, mqtt_.password);
      if (!mqtt_.password.empty() && mqtt_.password.back() == '\r') {
        mqtt_.password.pop_back();
      }
      mqtt_.hasPassword = true;
    } else if (!variable.empty()) {
      const char* value = std::getenv(variable.c_str());  // NOLINT(concurrency-mt-unsafe)
      // A variable that is set to an empty string is accepted as an empty password.
      if (value == nullptr) {
        *problem = Where(path_, *table_.get("password_env")) + "the environment has no " +
                   variable + " (password_env names the variable that holds the password)";
        return false;
      }
      mqtt_.password = value;
      mqtt_.hasPassword = true;
    }
    if (mqtt_.hasPassword && mqtt_.username.empty()) {
      *problem = Where(path_, table_) + "a password needs a username";
      return false;
    }
    return true;
  }

  bool Discovery(std::string* problem) const {
    std::string discovery;
    if (!Text("discovery", discovery, problem)) {
      return false;
    }
    if (!discovery.empty() && discovery != "homeassistant" && discovery != "none") {
      *problem = Where(path_, *table_.get("discovery")) +
                 R"('discovery' must be "homeassistant" or "none")";
      return false;
    }
    // An absent key and "none" both leave discovery off.
    mqtt_.homeAssistant = discovery == "homeassistant";
    return true;
  }

  const std::string& path_;
  const toml::table& table_;
  MqttConfig& mqtt_;
};

std::string DefaultClientId() {
  std::array<char, 256> host{};
  // The array is zero-filled and gethostname gets one byte less than its size, so the name stays
  // terminated even when it is cut. On failure the name is empty, which gives
  // "mokta-gateway--PID".
  if (gethostname(host.data(), host.size() - 1) != 0) {
    host[0] = '\0';
  }
  return "mokta-gateway-" + std::string(host.data()) + "-" + std::to_string(getpid());
}

// Each channel's gates under topics of their own: the channels' numbers
// apart, the names usable and apart within their channel.
bool CheckTopics(const std::string& path, const toml::table& root, const PollConfig& poll,
                 std::string* problem) {
  std::map<uint32_t, std::string> numbers;  // a channel's number, and its port
  // The c-th [[channel]] table is taken to be poll.channels[c], and only its node is used, to
  // locate a refusal.
  const toml::array* tables = root["channel"].as_array();
  for (std::size_t c = 0; c < poll.channels.size(); ++c) {
    const PollChannel& channel = poll.channels[c];
    const toml::node& node = *tables->get(c);
    // Channel numbers form the topics, so two channels with the same number would publish on the
    // same topics.
    if (const auto [earlier, fresh] =
            numbers.emplace(channel.line.channelNumber, channel.line.port);
        !fresh) {
      *problem = Where(path, node) + "channel number " +
                 std::to_string(channel.line.channelNumber) + " is " + earlier->second +
                 "'s already: the gateway's topics need each channel's number = of its own";
      return false;
    }
    std::map<std::string, std::string> names;  // a name, and where it was given first
    for (std::size_t g = 0; g < channel.gates.size(); ++g) {
      const std::string& name = channel.topics[g].name;
      const std::string& origin = channel.gateOrigins[g];
      std::string refusal = RefusedTopicLevel(name);
      // A gate named "status" would share PREFIX/CHANNEL/status with the channel's port status.
      if (refusal.empty() && name == "status") {
        refusal = "\"status\" is the channel's own topic";
      }
      if (!refusal.empty()) {
        *problem = origin;
        // A name equal to the gate text means that no name was given. The hint then suggests
        // giving one.
        if (name == channel.gates[g]) {
          problem->append("gate ").append(channel.gates[g]).append(" cannot be a topic: ");
          problem->append(refusal).append(" (give it a name = \"...\")");
        } else {
          problem->append("the name '").append(name).append("' of gate ");
          problem->append(channel.gates[g]).append(" cannot be a topic level: ").append(refusal);
        }
        return false;
      }
      if (const auto [earlier, fresh] = names.emplace(name, origin); !fresh) {
        *problem = origin;
        problem->append("the name ")
            .append(name)
            .append(" is given twice in the channel (first at ");
        // The last two characters of the first origin are dropped, so that the location reads
        // inside the parentheses without its trailing separator.
        problem->append(earlier->second.substr(0, earlier->second.size() - 2)).append(")");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// An empty return means the level is accepted, which is how every caller tests it.
std::string RefusedTopicLevel(const std::string& level) {
  if (level.empty()) {
    return "a topic level cannot be empty";
  }
  for (const char c : level) {
    if (c == '/' || c == '+' || c == '#' || c == '\0') {
      return "a topic level cannot hold '/', '+', '#' or NUL";
    }
  }
  return "";
}

bool ParseMqttUrl(const std::string& url, MqttConfig& mqtt, std::string* problem) {
  constexpr std::string_view kPlain = "mqtt://";
  constexpr std::string_view kTls = "mqtts://";
  std::string_view rest = url;
  if (rest.starts_with(kPlain)) {
    rest.remove_prefix(kPlain.size());
    mqtt.tls = false;
  } else if (rest.starts_with(kTls)) {
    rest.remove_prefix(kTls.size());
    mqtt.tls = true;
  } else {
    *problem = "'" + url + "' is not mqtt://HOST:PORT or mqtts://HOST:PORT";
    return false;
  }
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {  // [IPv6]:PORT
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      *problem = "'" + url + "': an IPv6 address without its closing ]";
      return false;
    }
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      *problem = "'" + url + "': after the host comes :PORT or nothing";
      return false;
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Without brackets, the first colon splits the host from the port. With "h:1:2", the port
    // "1:2" is refused below because from_chars stops at the second colon.
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) {
    *problem = "'" + url + "': no host, or a path, user or query after it (mqtt://HOST:PORT)";
    return false;
  }
  int number = mqtt.tls ? kDefaultMqttsPort : kDefaultMqttPort;
  if (!port.empty() || rest.ends_with(':')) {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    constexpr int kMaxPort = 65535;
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > kMaxPort) {
      *problem = "'" + url + "': the port must be a number from 1 to 65535";
      return false;
    }
  }
  // url, host and port are written only on success, but tls was already set when the scheme was
  // read.
  mqtt.url = url;
  mqtt.host = std::string(host);
  mqtt.port = number;
  return true;
}

bool LoadGatewayConfig(const std::string& path, GatewayConfig& config, std::string* problem) {
  // The poll's part of the file is checked first, with its own refusals. The file is then parsed
  // again here for [mqtt] and the channel tables.
  if (!LoadPollConfig(path, config.poll, problem)) {
    return false;
  }
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& error) {  // read a moment ago: changed since
    *problem = path + ":" + std::to_string(error.source().begin.line) + ": " +
               std::string(error.description());
    return false;
  }
  const toml::node* mqtt = root.get("mqtt");
  if (mqtt == nullptr || !mqtt->is_table()) {
    *problem = mqtt == nullptr ? path + ": no [mqtt] table: the gateway needs its broker's url"
                               : Where(path, *mqtt) + "'mqtt' must be a table: [mqtt]";
    return false;
  }
  if (!MqttTable(path, *mqtt->as_table(), config.mqtt).Read(problem)) {
    return false;
  }
  if (config.mqtt.clientId.empty()) {
    // A client_id is generated only when the key is absent, because Text refuses an empty one.
    config.mqtt.clientId = DefaultClientId();
  }
  // The topic checks come last, since they need both the poll's channels and the table nodes to
  // locate a refusal.
  return CheckTopics(path, root, config.poll, problem);
}

}  // namespace mokta
