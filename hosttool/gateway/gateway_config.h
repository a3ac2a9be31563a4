// The gateway's configuration: a poll configuration file with an [mqtt]
// table (the broker, the topics, the credentials), whose gates may carry a
// topic name and a writable mark.
#pragma once

#include <string>

#include "poll/poll_config.h"

namespace mokta {

// The [mqtt] table, its files found from the configuration file's folder
// and its password read.
struct MqttConfig {
  std::string url;  // as written: mqtt://HOST:PORT or mqtts://HOST:PORT
  std::string host;
  int port = 0;
  bool tls = false;
  std::string clientId;  // default: mokta-gateway-HOSTNAME-PID
  std::string prefix = "lorvant";
  int qos = 1;
  int keepaliveS = 60;
  int heartbeatS = 60;
  std::string caFile;  // mqtts: the authority to trust (empty: the system's)
  std::string certFile;
  std::string keyFile;
  std::string username;
  std::string password;  // from password_file or password_env
  bool hasPassword = false;
  bool homeAssistant = false;  // discovery = "homeassistant"
};

struct GatewayConfig {
  PollConfig poll;
  MqttConfig mqtt;
};

// The defaults of the [mqtt] table's keys, for the help and the messages.
constexpr int kDefaultMqttPort = 1883;
constexpr int kDefaultMqttsPort = 8883;
constexpr int kMinKeepaliveS = 5;
constexpr int kMaxKeepaliveS = 3600;
constexpr int kMaxHeartbeatS = 86400;

// Reads the gateway's configuration file: the poll's channels, the [mqtt]
// table and the gates' topics. False and a message naming the file, the
// line and the problem when it is not usable.
bool LoadGatewayConfig(const std::string& path, GatewayConfig& config, std::string* problem);

// Splits an MQTT address, mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (an
// IPv6 host in brackets), into mqtt's host, port and tls. False and why
// when it is not one.
bool ParseMqttUrl(const std::string& url, MqttConfig& mqtt, std::string* problem);

// Why a topic level (a prefix's, a gate's name) cannot be used, or "": empty,
// or holding '/', '+', '#' or a NUL.
std::string RefusedTopicLevel(const std::string& level);

}  // namespace mokta
