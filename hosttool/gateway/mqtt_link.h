// The gateway's connection to its broker, through libmosquitto, kept by one
// thread (Run): it connects, reconnects with a back-off when the broker goes
// away, hands the outbox's messages on while connected and takes the
// messages of its subscription. Every libmosquitto call is made on that
// thread; the other threads meet it only in the outbox.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "gateway/gateway_config.h"
#include "gateway/outbox.h"

struct mosquitto;
struct mosquitto_message;

namespace mokta {

// Between attempts to reach the broker: 1 s, doubling to 30 s at most.
constexpr std::chrono::milliseconds kFirstBrokerDelay{1000};
constexpr std::chrono::milliseconds kLongestBrokerDelay{30000};
// How many handed messages may wait for the broker's acknowledgement before
// the outbox keeps the rest: libmosquitto's own queue has no bound.
constexpr int64_t kMaxUnacknowledged = 100;
// How long a clean end waits for its last messages to reach the broker.
constexpr std::chrono::milliseconds kFarewellLimit{3000};

class MqttLink {
 public:
  struct Handlers {
    // Connected (again: not the first time): on the link's thread, after
    // the status "online" went out; what it pushes to the outbox follows.
    std::function<void(bool again)> connected;
    // A message of the subscription, and whether the broker kept it
    // (retained: sent before this connection).
    std::function<void(const std::string& topic, const std::string& payload, bool retained)>
        message;
    // Called on every turn of the link's thread, a few tens of times a second.
    std::function<void()> tick;
  };

  MqttLink(const MqttConfig& config, Outbox& outbox, Handlers handlers);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;
  MqttLink(MqttLink&&) = delete;
  MqttLink& operator=(MqttLink&&) = delete;

  // Sets the client up (credentials, TLS, the last will). False and why
  // when libmosquitto refuses a setting.
  bool Open(std::string* problem);
  // Runs until stop is set: connects and keeps connected, then hands on
  // what the outbox still holds, publishes "offline" and disconnects
  // (within kFarewellLimit). False when the broker refused the gateway
  // before it was ever connected (TLS failed, the login was refused):
  // Problem() says why, and the gateway cannot go on.
  bool Run(const std::atomic<bool>& stop);
  [[nodiscard]] const std::string& Problem() const { return problem_; }

  [[nodiscard]] uint64_t Published() const { return published_; }
  [[nodiscard]] uint64_t Reconnects() const { return reconnects_; }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

  // One attempt to connect; false when it failed (and whether it is fatal).
  bool Connect(bool& fatal);
  // A connection attempt or the connection failed with rc: true when that
  // ends the gateway (a TLS handshake refused before it was ever
  // connected), else the link is lost and retried.
  bool Failed(int rc, int savedErrno);
  // Once connected: online, the subscription to the set topics, and the
  // connected handler.
  void Greet();
  void Lost(const std::string& reason);
  void HandOn();
  bool Publish(const OutgoingMessage& message);
  void Farewell();
  [[nodiscard]] std::string Topic(const std::string& level) const;

  const MqttConfig& config_;
  Outbox& outbox_;
  Handlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::string problem_;
  std::string lastError_;   // libmosquitto's last error line (TLS)
  bool socket_ = false;     // a connection is made or being made
  bool connected_ = false;  // the broker accepted it
  bool greet_ = false;      // just accepted: online and the subscription are due
  bool everConnected_ = false;
  int refusedWith_ = 0;  // a CONNACK's refusal
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::chrono::steady_clock::time_point connectStarted_{};
  std::chrono::milliseconds delay_ = kFirstBrokerDelay;
  int64_t handed_ = 0;
  int64_t acknowledged_ = 0;
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace mokta
