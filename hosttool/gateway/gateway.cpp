// mokta gateway: a poll whose listener publishes every gate's value to the
// broker, and makes the writes that come from it on the channels' threads.
#include "gateway/gateway.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/output.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_json.h"
#include "gateway/mqtt_link.h"
#include "gateway/outbox.h"
#include "gateway/set_payload.h"
#include "poll/poll.h"
#include "poll/poll_state.h"

namespace mokta {

// A reading is held back only when one was published before, its fields equal the last published
// ones and the heartbeat has not yet passed. Any other call records the fields and the time. With
// a 60 s heartbeat and an unchanged value, a call 10 s after the last publish returns false, and a
// call at 60 s returns true, because the test is strictly less than.
bool ValueWatch::Due(const nlohmann::ordered_json& fields,
                     std::chrono::steady_clock::time_point now) {
  if (ever_ && fields == last_ && now - published_ < heartbeat_) {
    return false;
  }
  ever_ = true;
  last_ = fields;
  published_ = now;
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// The fallback covers a value outside the three enumerators, which the switch does not handle.
const char* StatusText(PortStatus status) {
  switch (status) {
    case PortStatus::kOk:
      return "ok";
    case PortStatus::kLost:
      return "lost";
    case PortStatus::kReconnecting:
      return "reconnecting";
  }
  return "lost";
}

// The publishing state of one gate, at the same index as the gate in its ChannelState's gates.
// lastPayload stays empty until the first publish, and Connected skips a gate whose lastPayload is
// empty.
struct GateEntry {
  Gate gate;
  std::string name;
  std::string topic;  // PREFIX/CHANNEL/NAME
  bool writable = false;
  ValueWatch watch;
  std::string lastPayload;  // published again after a reconnect
};

// A write that Message accepted, queued on its channel until Between performs it on that channel's
// thread. gate indexes both the entry's gates and the state's gates.
struct PendingWrite {
  std::size_t gate = 0;
  uint16_t value = 0;
  std::string request;  // the payload, as its result gives it
};

// A channel's figures for PREFIX/stats.
struct ChannelFigures {
  long rounds = 0;
  uint64_t requests = 0;
  uint64_t losses = 0;
  uint64_t reopens = 0;
};

// channels_ holds one entry per channel, at the index that indexOf_ and byTopic_ give for it.
// status stays empty until the first PortChanged, so Connected publishes no status before one is
// known.
struct ChannelEntry {
  ChannelState* state = nullptr;  // null once the poll has ended
  uint32_t number = 0;
  std::string port;
  std::string topic;  // PREFIX/CHANNEL
  std::vector<GateEntry> gates;
  std::optional<PortStatus> status;
  std::deque<PendingWrite> writes;
  ChannelFigures figures;  // the last ones, once the poll has ended
};

// The poll calls these hooks on its channels' threads, and the link thread calls Connected,
// Message and PushStats. mutex_ guards the mutable parts of channels_. Each hook gathers its
// messages under the lock and pushes them to the outbox after releasing it, except for refusals.
class Gateway final : public PollListener {
 public:
  Gateway(const GatewayConfig& config, Outbox& outbox, std::function<void()> started)
      : config_(config), outbox_(outbox), started_(std::move(started)) {}

  void Started(std::vector<std::unique_ptr<ChannelState>>& channels) override {
    {
      // The entries are complete before started_ runs. started_ starts the link thread, whose
      // handlers read byTopic_ and indexOf_ without the lock.
      const std::scoped_lock lock(mutex_);
      for (auto& state : channels) {
        AddChannel(*state);
      }
    }
    started_();
  }

  void Stopped(std::vector<std::unique_ptr<ChannelState>>& /*channels*/) override {
    const std::scoped_lock lock(mutex_);
    for (ChannelEntry& channel : channels_) {
      // The figures are taken while the state is still alive. After that, PushStats uses the
      // snapshot, and Message refuses writes because the pointer is null.
      channel.figures = FiguresOf(*channel.state);
      channel.state = nullptr;
    }
  }

  void GateDone(ChannelState& state, std::size_t gate, const Outcome& outcome) override {
    // This is an ordinary publish, so it depends on the gate's ValueWatch: an unchanged value
    // waits for its heartbeat.
    Publish(IndexOf(state), gate, outcome, false);
  }

  void PortChanged(ChannelState& state, PortStatus status) override {
    const std::size_t c = IndexOf(state);
    std::string topic;
    {
      const std::scoped_lock lock(mutex_);
      ChannelEntry& channel = channels_[c];
      // Only a change is logged and published. The status is retained, so a subscriber that joins
      // later still gets it.
      if (channel.status == status) {
        return;
      }
      channel.status = status;
      topic = channel.topic + "/status";
    }
    std::fprintf(stderr, "mokta: gateway: channel %u (%s): %s\n", channels_[c].number,
                 channels_[c].port.c_str(), StatusText(status));
    outbox_.Push({topic, StatusText(status), true});
  }

  void Between(ChannelState& state) override {
    const std::size_t c = IndexOf(state);
    std::deque<PendingWrite> writes;
    {
      const std::scoped_lock lock(mutex_);
      // The queue is swapped out under the lock, so Message can keep queueing while Perform calls
      // the driver without holding mutex_. A write that arrives meanwhile waits for the next
      // Between.
      writes.swap(channels_[c].writes);
    }
    for (const PendingWrite& write : writes) {
      Perform(state, c, write);
    }
  }

  // The link is connected (again): the statuses, every gate's last value and
  // the discovery messages, retained, so that no consumer is left with
  // what the broker held before.
  void Connected() {
    // Everything is gathered under the lock and pushed after it is released.
    std::vector<OutgoingMessage> messages;
    {
      const std::scoped_lock lock(mutex_);
      for (const ChannelEntry& channel : channels_) {
        if (channel.status) {
          messages.push_back({channel.topic + "/status", StatusText(*channel.status), true});
        }
        for (std::size_t g = 0; g < channel.gates.size(); ++g) {
          const GateEntry& gate = channel.gates[g];
          if (config_.mqtt.homeAssistant) {
            for (OutgoingMessage& message : DiscoveryMessages(Discovered(channel, g))) {
              messages.push_back(std::move(message));
            }
          }
          if (!gate.lastPayload.empty()) {
            messages.push_back({gate.topic, gate.lastPayload, true});
          }
        }
      }
    }
    for (OutgoingMessage& message : messages) {
      outbox_.Push(std::move(message));
    }
  }

  // A message of the subscription PREFIX/+/+/set: a write for a gate, made
  // on its channel's thread, or refused with the reason.
  void Message(const std::string& topic, const std::string& payload, bool retained) {
    // For example, "plant/3/valve/set" is looked up as "plant/3/valve". A topic without the suffix
    // gets byTopic_.end(), and so "no such gate" unless it was retained. The refusals are checked
    // in this order: retained, unknown, not writable, stopping, bad payload, queue full.
    constexpr std::string_view kSet = "/set";
    const auto found = topic.ends_with(kSet)
                           ? byTopic_.find(topic.substr(0, topic.size() - kSet.size()))
                           : byTopic_.end();
    if (retained) {
      Refuse(topic, payload, "a retained set is an old request: publish sets without retain");
      return;
    }
    if (found == byTopic_.end()) {
      Refuse(topic, payload, "no such gate");
      return;
    }
    const auto [c, g] = found->second;
    // byTopic_ is read before this lock because it is fixed before the link starts. The lock
    // covers the channel's state pointer and its queue.
    const std::scoped_lock lock(mutex_);
    ChannelEntry& channel = channels_[c];
    if (!channel.gates[g].writable) {
      RefuseLocked(topic, payload,
                   "gate not writable (writable = true in the configuration allows it)");
      return;
    }
    if (channel.state == nullptr) {
      RefuseLocked(topic, payload, "the gateway is stopping");
      return;
    }
    const SetValue value = ParseSetPayload(payload, channel.gates[g].gate);
    if (!value.value) {
      RefuseLocked(topic, payload, value.refusal);
      return;
    }
    // With kMaxWaitingWrites at 16, the seventeenth waiting write is refused until Between empties
    // the queue.
    if (channel.writes.size() >= kMaxWaitingWrites) {
      RefuseLocked(
          topic, payload,
          "too many writes waiting (" + std::to_string(kMaxWaitingWrites) + "): the line is busy");
      return;
    }
    channel.writes.push_back({g, *value.value, RequestText(payload)});
  }

  // PREFIX/stats, once a minute and at the end.
  void PushStats(const MqttLink& link) {
    nlohmann::ordered_json stats;
    stats["time"] = IsoTime(std::chrono::system_clock::now());
    stats["published"] = link.Published();
    stats["refused"] = refused_.load();
    stats["dropped"] = outbox_.Dropped();
    stats["broker_reconnects"] = link.Reconnects();
    stats["writes"] = writes_.load();
    stats["channels"] = nlohmann::ordered_json::array();
    {
      const std::scoped_lock lock(mutex_);
      for (const ChannelEntry& channel : channels_) {
        // mutex_ is held while FiguresOf takes the channel's state.mutex. Perform takes
        // state.mutex without mutex_ and releases it before Publish takes mutex_, so the locks are
        // never taken in the other order.
        const ChannelFigures figures =
            channel.state != nullptr ? FiguresOf(*channel.state) : channel.figures;
        stats["channels"].push_back({{"channel", channel.number},
                                     {"port", channel.port},
                                     {"rounds", figures.rounds},
                                     {"requests", figures.requests},
                                     {"losses", figures.losses},
                                     {"reopens", figures.reopens}});
      }
    }
    // The stats are not retained: each is a snapshot in time.
    outbox_.Push({config_.mqtt.prefix + "/stats", JsonText(stats), false});
  }

  [[nodiscard]] uint64_t Refused() const { return refused_; }
  [[nodiscard]] uint64_t Writes() const { return writes_; }

 private:
  // Runs under mutex_ from Started. channels_.size() before the push_back is the index this
  // channel will get, which is why byTopic_ and indexOf_ record it before the move.
  void AddChannel(ChannelState& state) {
    ChannelEntry channel;
    channel.state = &state;
    channel.number = state.plan.line.channelNumber;
    channel.port = state.plan.line.port;
    channel.topic = ChannelTopic(config_.mqtt.prefix, channel.number);
    for (std::size_t g = 0; g < state.gates.size(); ++g) {
      // When the plan has fewer topics than gates, the gate gets a GateTopic built from its own
      // gate text.
      const GateTopic topic =
          g < state.plan.topics.size() ? state.plan.topics[g] : GateTopic{state.plan.gates[g]};
      GateEntry gate{state.gates[g].gate,
                     topic.name,
                     channel.topic + "/" + topic.name,
                     topic.writable,
                     ValueWatch(std::chrono::seconds(config_.mqtt.heartbeatS)),
                     ""};
      byTopic_.emplace(gate.topic, std::make_pair(channels_.size(), g));
      channel.gates.push_back(std::move(gate));
    }
    indexOf_.emplace(&state, channels_.size());
    channels_.push_back(std::move(channel));
  }

  static ChannelFigures FiguresOf(ChannelState& state) {
    // The channel's thread updates these counters under state.mutex.
    const std::scoped_lock lock(state.mutex);
    return {state.rounds, state.requests, state.connection.Losses(), state.connection.Reopens()};
  }

  // at() throws for a state that Started never added.
  [[nodiscard]] std::size_t IndexOf(ChannelState& state) const { return indexOf_.at(&state); }

  [[nodiscard]] DiscoveredGate Discovered(const ChannelEntry& channel, std::size_t g) const {
    DiscoveredGate discovered;
    discovered.prefix = config_.mqtt.prefix;
    discovered.channel = channel.number;
    discovered.name = channel.gates[g].name;
    discovered.port = channel.port;
    discovered.gate = channel.gates[g].gate;
    discovered.writable = channel.gates[g].writable;
    return discovered;
  }

  // A gate's reading onto its topic: when it changed or its heartbeat is
  // due, or always (force: after a write).
  void Publish(std::size_t c, std::size_t g, const Outcome& outcome, bool force) {
    // A gate's Gate and topic are set before the threads start: read
    // without the lock.
    const nlohmann::ordered_json fields = ReadingFields(channels_[c].gates[g].gate, outcome);
    std::string topic;
    std::string payload;
    {
      const std::scoped_lock lock(mutex_);
      GateEntry& gate = channels_[c].gates[g];
      // Due runs first even when the publish is forced, so a forced publish also resets the last
      // fields and the heartbeat time.
      if (!gate.watch.Due(fields, Clock::now()) && !force) {
        return;
      }
      payload = ValuePayload(outcome.startedAt, fields);
      // This payload is kept so that Connected can publish it again, retained, after a broker
      // reconnect.
      gate.lastPayload = payload;
      topic = gate.topic;
    }
    outbox_.Push({std::move(topic), std::move(payload), true});
  }

  // Read without the lock, because a gate's topic is set before the threads start.
  [[nodiscard]] std::string TopicOf(std::size_t c, std::size_t g) const {
    return channels_[c].gates[g].topic;
  }

  // A write made on the channel's thread: the driver's read-modify-write,
  // then a read of the gate, whose value is published.
  void Perform(ChannelState& state, std::size_t c, const PendingWrite& write) {
    // Runs only on the channel's thread, from Between, so the driver calls here never compete with
    // that channel's polling.
    GateState& gate = state.gates[write.gate];
    const Outcome written = state.channel->Write(gate.gate, write.value);
    ++writes_;
    SetReport report{written.startedAt, write.request, written.result, "",
                     std::nullopt,      std::nullopt};
    // For a bit gate, the old value is the one bit of the word. For example, word 5 with bitNumber
    // 2 gives (5 >> 2) & 1 = 1.
    if (written.beforeKnown && !written.values.empty()) {
      const unsigned word = written.values[0];
      report.before = gate.gate.IsBit()
                          ? (word >> static_cast<unsigned>(gate.gate.parsed.bitNumber)) & 1U
                          : word;
    }
    if (written.result != 0) {
      // The driver's short message is preferred, and the bare result code is the fallback when
      // that message is empty.
      report.error = ShortMessage(written.message);
      if (report.error.empty()) {
        report.error = FailedWith(written.result);
      }
    } else {
      // The gate is read back only after a successful write. The reading is recorded under
      // state.mutex like the poll's own readings, then published with force so that it appears
      // even when the value did not change.
      const Outcome read = state.channel->Read(gate.gate, gate.values);
      {
        const std::scoped_lock lock(state.mutex);
        gate.Record(read, -1);
      }
      if (read.result == 0 && !read.values.empty()) {
        report.after = read.values[0];
      }
      Publish(c, write.gate, read, true);
    }
    const std::string topic = TopicOf(c, write.gate);
    std::fprintf(stderr, "mokta: gateway: write %s = %u: %s\n", topic.c_str(),
                 static_cast<unsigned>(write.value),
                 report.error.empty()
                     ? ("done, before " + (report.before ? std::to_string(*report.before) : "?") +
                        ", after " + (report.after ? std::to_string(*report.after) : "?"))
                           .c_str()
                     : ("failed: " + report.error).c_str());
    // The result goes to TOPIC/set/result, not retained, so it is never replayed to later
    // subscribers.
    outbox_.Push({topic + "/set/result", SetResultPayload(report), false});
  }

  // RefuseLocked expects mutex_ to be held. Message uses this wrapper only for the refusals it
  // makes before taking the lock.
  void Refuse(const std::string& topic, const std::string& payload, const std::string& reason) {
    const std::scoped_lock lock(mutex_);
    RefuseLocked(topic, payload, reason);
  }

  void RefuseLocked(const std::string& topic, const std::string& payload,
                    const std::string& reason) {
    // The topic is shown cut to its own length.
    ++refused_;
    // The topic's levels and the payload are the client's: shown without
    // control characters.
    std::fprintf(stderr, "mokta: gateway: refused %s '%s': %s\n",
                 ShownPayload(topic, topic.size()).c_str(), ShownPayload(payload).c_str(),
                 reason.c_str());
    SetReport report{std::chrono::system_clock::now(),
                     RequestText(payload),
                     std::nullopt,
                     reason,
                     std::nullopt,
                     std::nullopt};
    // topic here is the incoming one, so a set on X/set is answered on X/set/result, and a topic
    // that is not a set gets TOPIC/result.
    outbox_.Push({topic + "/result", SetResultPayload(report), false});
  }

  const GatewayConfig& config_;
  Outbox& outbox_;
  std::function<void()> started_;
  std::mutex mutex_;
  std::vector<ChannelEntry> channels_;
  // Set up before the channels' threads and the link's start, read only
  // after.
  std::map<const ChannelState*, std::size_t> indexOf_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> byTopic_;
  // These are atomics because Perform, RefuseLocked and the readers after the poll touch them from
  // different threads.
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> writes_{0};
};

}  // namespace

int RunGateway(const DriverLibrary& driver, const std::string& configFile, WireTrace* trace,
               const std::atomic<bool>& stop) {
  GatewayConfig config;
  std::string problem;
  if (!LoadGatewayConfig(configFile, config, &problem)) {
    std::fprintf(stderr, "mokta: %s\n", problem.c_str());
    return kExitUsage;
  }
  Outbox outbox;
  // pollStop is separate from stop so that the poll can also be ended by a refused broker link.
  // tick copies stop into it.
  std::atomic<bool> pollStop{false};
  std::atomic<bool> linkStop{false};
  std::atomic<bool> linkRefused{false};
  std::thread linkThread;
  std::unique_ptr<MqttLink> link;
  std::unique_ptr<Gateway> gateway;
  // Adding kStatsEvery to the last deadline, instead of to the time now, keeps the stats on a
  // fixed schedule even when a tick comes late.
  auto nextStats = Clock::now() + kStatsEvery;
  MqttLink::Handlers handlers;
  // The handlers reach gateway by reference. They run only on the link thread, which Started
  // starts after gateway has been created.
  handlers.connected = [&gateway](bool /*again*/) { gateway->Connected(); };
  handlers.message = [&gateway](const std::string& topic, const std::string& payload,
                                bool retained) { gateway->Message(topic, payload, retained); };
  handlers.tick = [&] {
    if (stop) {
      pollStop = true;
    }
    if (Clock::now() >= nextStats) {
      nextStats += kStatsEvery;
      gateway->PushStats(*link);
    }
  };
  link = std::make_unique<MqttLink>(config.mqtt, outbox, handlers);
  // A failure here returns before any channel is polled.
  if (!link->Open(&problem)) {
    std::fprintf(stderr, "mokta: %s\n", problem.c_str());
    return kExitUsage;
  }
  // This callback runs inside Started once every channel has been added. The link thread therefore
  // never sees an empty channel list.
  gateway = std::make_unique<Gateway>(config, outbox, [&] {
    linkThread = std::thread([&] {
      // A false return from Run means the broker refused the link. pollStop then ends the poll,
      // and linkRefused selects kExitBroker below.
      if (!link->Run(linkStop)) {
        linkRefused = true;
        pollStop = true;
      }
    });
  });
  // RunPoll blocks until pollStop is set or its rounds are done.
  const int polled = RunPoll(driver, config.poll, OutputFormat::kTable, PollView::kSilent, trace,
                             pollStop, gateway.get());
  // Every channel has closed its port (CloseCom) as its thread ended; a
  // service that stops ends the driver too, as a host that unloads it does.
  VpiRequest end{};
  end.functionCode = LORVANT_FC_END_VPI;
  driver.Call(end);
  // A thread that is not joinable means Started never ran.
  if (!linkThread.joinable()) {
    return polled;  // the poll could not start: nothing was published
  }
  // The last stats are queued before linkStop is set, while the link still runs.
  gateway->PushStats(*link);
  linkStop = true;
  linkThread.join();
  if (linkRefused) {
    std::fprintf(stderr, "mokta: gateway: %s\n", link->Problem().c_str());
    return kExitBroker;
  }
  std::fprintf(stderr,
               "mokta: gateway: published %llu, refused %llu, dropped %llu, broker reconnects "
               "%llu, writes %llu\n",
               static_cast<unsigned long long>(link->Published()),
               static_cast<unsigned long long>(gateway->Refused()),
               static_cast<unsigned long long>(outbox.Dropped()),
               static_cast<unsigned long long>(link->Reconnects()),
               static_cast<unsigned long long>(gateway->Writes()));
  return kExitOk;
}

}  // namespace mokta
