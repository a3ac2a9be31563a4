// The messages that wait for the broker: filled by the channels' threads,
// emptied by the gateway's MQTT thread while it is connected. Bounded, so
// that a broker away for long costs no more than kOutboxLimit messages of
// memory: the oldest are dropped first, and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace mokta {

constexpr std::size_t kOutboxLimit = 10000;

struct OutgoingMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Outbox {
 public:
  // limit: at least 1.
  explicit Outbox(std::size_t limit = kOutboxLimit) : limit_(limit > 0 ? limit : 1) {}

  // Queues a message; when the outbox is full, the oldest gives way.
  void Push(OutgoingMessage message);
  // The oldest message, taken out; none when the outbox is empty.
  std::optional<OutgoingMessage> Pop();
  // A message taken out that could not be handed on goes back to the front.
  void PutBack(OutgoingMessage message);

  [[nodiscard]] std::size_t Size() const;
  [[nodiscard]] uint64_t Dropped() const;

 private:
  void DropOldestBeyond(std::size_t size);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<OutgoingMessage> messages_;
  uint64_t dropped_ = 0;
};

}  // namespace mokta
