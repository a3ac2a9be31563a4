// The gateway's connection to its broker, kept by one thread.
#include "gateway/mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace mokta {
namespace {

using Clock = std::chrono::steady_clock;

// How long one turn of the link's thread waits for the broker: the delay a
// message of the outbox waits at most before it is handed on.
constexpr int kTurnMs = 20;

// Rounds up to whole seconds: 1500 ms gives "2 s" and 1000 ms gives "1 s".
std::string Seconds(std::chrono::milliseconds delay) {
  return std::to_string((delay.count() + 999) / 1000) + " s";
}

// MOSQ_ERR_ERRNO means the reason is in errno, so the errno saved right after the failing call is
// described; other codes have their own text.
std::string ReasonOf(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO) {
    return std::strerror(savedErrno);  // NOLINT(concurrency-mt-unsafe): this thread alone
  }
  return mosquitto_strerror(rc);
}

}  // namespace

MqttLink::MqttLink(const MqttConfig& config, Outbox& outbox, Handlers handlers)
    : config_(config), outbox_(outbox), handlers_(std::move(handlers)) {}

// mosq_ is still null when Open was never called or failed before the client was made.
MqttLink::~MqttLink() {
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);
  }
}

std::string MqttLink::Topic(const std::string& level) const {
  return config_.prefix + "/" + level;
}

// Open must succeed before Run. It makes a clean-session client whose user data is this link,
// which every static callback casts back. Because kInit is static, the first init result is kept,
// and a failed init fails every later Open.
bool MqttLink::Open(std::string* problem) {
  // Once for the process; libmosquitto is left set up until it ends.
  static const int kInit = mosquitto_lib_init();
  if (kInit != MOSQ_ERR_SUCCESS) {
    *problem = std::string("libmosquitto could not start: ") + mosquitto_strerror(kInit);
    return false;
  }
  mosq_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    *problem = "libmosquitto could not make a client: " + ReasonOf(MOSQ_ERR_ERRNO, errno);
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_log_callback_set(mosq_, OnLog);
  const std::string status = Topic("status");
  constexpr std::string_view kOffline = "offline";
  // Each step runs only while the one before succeeded, so the first failure is the one reported.
  // The retained "offline" will is published by the broker if the connection drops without a
  // disconnect; Greet then replaces it with "online".
  int rc = mosquitto_will_set(mosq_, status.c_str(), static_cast<int>(kOffline.size()),
                              kOffline.data(), config_.qos, true);
  if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
    // With no password, only the username is sent.
    rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                   config_.hasPassword ? config_.password.c_str() : nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
    const char* cert = config_.certFile.empty() ? nullptr : config_.certFile.c_str();
    const char* key = config_.keyFile.empty() ? nullptr : config_.keyFile.c_str();
    if (config_.caFile.empty()) {
      // The system's authorities, as a browser trusts them.
      mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", cert, key, nullptr);
    } else {
      rc = mosquitto_tls_set(mosq_, config_.caFile.c_str(), nullptr, cert, key, nullptr);
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *problem = config_.url + ": libmosquitto refused the settings: " + ReasonOf(rc, errno);
    return false;
  }
  return true;
}

// The error and the refusal are cleared so that only this attempt's values are seen. errno is
// zeroed and saved at once because later calls may change it. Success only means the socket is
// open: connected_ waits for OnConnect, and connectStarted_ times that wait.
bool MqttLink::Connect(bool& fatal) {
  lastError_.clear();
  refusedWith_ = 0;
  errno = 0;
  const int rc = mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepaliveS);
  const int savedErrno = errno;
  if (rc == MOSQ_ERR_SUCCESS) {
    socket_ = true;
    connectStarted_ = Clock::now();
    return true;
  }
  fatal = Failed(rc, savedErrno);
  return false;
}

// Returns true only for a TLS failure before any connection has succeeded; Run then stops with
// problem_ set. Every other failure schedules a retry.
bool MqttLink::Failed(int rc, int savedErrno) {
  std::string reason = ReasonOf(rc, savedErrno);
  if (rc == MOSQ_ERR_TLS) {
    reason = "TLS handshake failed" + (lastError_.empty() ? "" : ": " + lastError_);
    // A certificate that does not fit will not fit the next time either;
    // once connected, the broker's certificate changing is waited out. The
    // handshake ends in mosquitto_connect or, as the sockets go, in a later
    // turn of the loop.
    if (!everConnected_) {
      problem_ = config_.url + ": " + reason;
      return true;
    }
  }
  Lost(reason);
  return false;
}

// Each loss doubles the wait for the next attempt, up to kLongestBrokerDelay, and OnConnect resets
// it to kFirstBrokerDelay. The message shows the delay used now, before the doubling.
void MqttLink::Lost(const std::string& reason) {
  const bool wasConnected = connected_;
  socket_ = false;
  connected_ = false;
  nextAttempt_ = Clock::now() + delay_;
  std::fprintf(stderr, "mokta: gateway: %s %s (%s); %s in %s\n", config_.url.c_str(),
               wasConnected ? "lost" : "not reachable", reason.c_str(),
               wasConnected ? "reconnecting" : "trying again", Seconds(delay_).c_str());
  delay_ = std::min(delay_ * 2, kLongestBrokerDelay);
}

// True means the message is done with, either handed to the library or dropped. False means it
// must go back to the outbox. handed_ counts the messages whose acknowledgement OnPublish has yet
// to count.
bool MqttLink::Publish(const OutgoingMessage& message) {
  const int rc = mosquitto_publish(mosq_, nullptr, message.topic.c_str(),
                                   static_cast<int>(message.payload.size()), message.payload.data(),
                                   config_.qos, message.retained);
  if (rc == MOSQ_ERR_SUCCESS) {
    ++handed_;
    ++published_;
    return true;
  }
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM ||
      rc == MOSQ_ERR_ERRNO) {
    return false;  // kept for the next connection
  }
  // A message the broker could never take (too long): dropped, and said.
  std::fprintf(stderr, "mokta: gateway: %s not published: %s\n", message.topic.c_str(),
               mosquitto_strerror(rc));
  return true;
}

void MqttLink::HandOn() {
  // At most kMaxUnacknowledged messages are in flight (handed_ minus acknowledged_). The loop ends
  // when the outbox is empty, or when a publish fails and that message is put back for a later
  // turn.
  while (connected_ && handed_ - acknowledged_ < kMaxUnacknowledged) {
    std::optional<OutgoingMessage> message = outbox_.Pop();
    if (!message) {
      return;
    }
    if (!Publish(*message)) {
      outbox_.PutBack(std::move(*message));
      return;
    }
  }
}

bool MqttLink::Run(const std::atomic<bool>& stop) {
  nextAttempt_ = Clock::now();
  // Each turn calls tick, connects when there is no socket and the retry time has come, and runs
  // one mosquitto_loop of up to kTurnMs. It then reacts to a refusal, an error, a pending greeting
  // or a connection timeout, and hands on queued messages. It returns false only when the first
  // connection fails for good, with problem_ set.
  while (!stop) {
    if (handlers_.tick) {
      handlers_.tick();
    }
    if (!socket_) {
      // Sleeping a turn keeps the wait for nextAttempt_ from spinning, while tick still runs every
      // kTurnMs.
      if (Clock::now() < nextAttempt_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
        continue;
      }
      bool fatal = false;
      if (!Connect(fatal)) {
        if (fatal) {
          return false;
        }
        // After a failure that is not fatal, Lost has pushed nextAttempt_ ahead, so the next turns
        // sleep.
        continue;
      }
    }
    errno = 0;
    const int rc = mosquitto_loop(mosq_, kTurnMs, 1);
    const int savedErrno = errno;
    // OnConnect records a refusal inside mosquitto_loop, and it is handled here, after the loop
    // has returned.
    if (refusedWith_ != 0) {
      const std::string reason =
          std::string("the broker refused the login: ") + mosquitto_connack_string(refusedWith_);
      refusedWith_ = 0;
      mosquitto_disconnect(mosq_);
      if (!everConnected_) {
        problem_ = config_.url + ": " + reason;
        return false;
      }
      Lost(reason);
      continue;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      if (Failed(rc, savedErrno)) {
        return false;
      }
      continue;
    }
    if (greet_) {
      Greet();
    }
    // If no connection acknowledgement comes within keepaliveS seconds of Connect, the socket is
    // dropped and the attempt counts as lost.
    if (!connected_ && Clock::now() - connectStarted_ > std::chrono::seconds(config_.keepaliveS)) {
      mosquitto_disconnect(mosq_);
      Lost("no answer to the connection request");
      continue;
    }
    HandOn();
  }
  Farewell();
  return true;
}

// Within kFarewellLimit, the outbox is drained first. Then "offline" is published, because a clean
// disconnect does not trigger the will. The link waits for acknowledgements to catch up, and the
// final loop turn sends the disconnect.
void MqttLink::Farewell() {
  if (!connected_) {
    return;
  }
  const auto deadline = Clock::now() + kFarewellLimit;
  const auto turn = [this] { return mosquitto_loop(mosq_, kTurnMs, 1) == MOSQ_ERR_SUCCESS; };
  while (Clock::now() < deadline && connected_ && outbox_.Size() > 0) {
    HandOn();
    if (!turn()) {
      return;
    }
  }
  constexpr std::string_view kOffline = "offline";
  const std::string status = Topic("status");
  if (mosquitto_publish(mosq_, nullptr, status.c_str(), static_cast<int>(kOffline.size()),
                        kOffline.data(), config_.qos, true) == MOSQ_ERR_SUCCESS) {
    ++handed_;
    ++published_;
  }
  while (Clock::now() < deadline && handed_ > acknowledged_) {
    if (!turn()) {
      return;
    }
  }
  mosquitto_disconnect(mosq_);
  turn();
}

// Runs inside mosquitto_loop on the link's thread. A nonzero rc is the broker's refusal code,
// which Run reads after the loop.
void MqttLink::OnConnect(mosquitto* /*mosq*/, void* self, int rc) {
  auto& link = *static_cast<MqttLink*>(self);
  if (rc != 0) {
    link.refusedWith_ = rc;
    return;
  }
  // Read before everConnected_ is set, so it tells a reconnection from the first connection.
  const bool again = link.everConnected_;
  link.connected_ = true;
  link.everConnected_ = true;
  link.delay_ = kFirstBrokerDelay;
  // What was handed on before the connection went is the old session's.
  link.handed_ = 0;
  link.acknowledged_ = 0;
  if (again) {
    ++link.reconnects_;
  }
  std::fprintf(stderr, "mokta: gateway: %s to %s\n", again ? "reconnected" : "connected",
               link.config_.url.c_str());
  // Published and subscribed once the loop's turn is over, outside the
  // library's callback and its locks.
  link.greet_ = true;
}

// The subscription to PREFIX/CHANNEL/NAME/set is made again at every connection, because a clean
// session does not keep it. The connected handler gets true on reconnections.
void MqttLink::Greet() {
  greet_ = false;
  Publish({Topic("status"), "online", true});
  const std::string sets = Topic("+/+/set");
  mosquitto_subscribe(mosq_, nullptr, sets.c_str(), config_.qos);
  if (handlers_.connected) {
    handlers_.connected(reconnects_ > 0);
  }
}

// Each publish the library reports as complete counts once against handed_.
void MqttLink::OnPublish(mosquitto* /*mosq*/, void* self, int /*mid*/) {
  ++static_cast<MqttLink*>(self)->acknowledged_;
}

void MqttLink::OnMessage(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
  auto& link = *static_cast<MqttLink*>(self);
  if (!link.handlers_.message || message->topic == nullptr) {
    return;
  }
  // A null payload gives an empty string, and the retain flag is passed on so that the handler can
  // tell a stored message from a new one.
  const std::string payload(
      static_cast<const char*>(message->payload),
      message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen));
  link.handlers_.message(message->topic, payload, message->retain);
}

// Only the latest error or warning is kept. Failed adds it to a TLS handshake's reason, and
// Connect clears it before each attempt.
void MqttLink::OnLog(mosquitto* /*mosq*/, void* self, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
    static_cast<MqttLink*>(self)->lastError_ = text;
  }
}

}  // namespace mokta
