// The messages that wait for the broker, bounded.
#include "gateway/outbox.h"

#include <utility>

namespace mokta {

void Outbox::DropOldestBeyond(std::size_t size) {
  while (messages_.size() > size) {
    messages_.pop_front();
    ++dropped_;
  }
}

void Outbox::Push(OutgoingMessage message) {
  const std::scoped_lock lock(mutex_);
  DropOldestBeyond(limit_ - 1);
  messages_.push_back(std::move(message));
}

std::optional<OutgoingMessage> Outbox::Pop() {
  const std::scoped_lock lock(mutex_);
  if (messages_.empty()) {
    return std::nullopt;
  }
  OutgoingMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void Outbox::PutBack(OutgoingMessage message) {
  const std::scoped_lock lock(mutex_);
  // Pushed while it was out, the outbox may be full: the message put back
  // is the oldest, and the one to give way.
  if (messages_.size() >= limit_) {
    ++dropped_;
    return;
  }
  messages_.push_front(std::move(message));
}

std::size_t Outbox::Size() const {
  const std::scoped_lock lock(mutex_);
  return messages_.size();
}

uint64_t Outbox::Dropped() const {
  const std::scoped_lock lock(mutex_);
  return dropped_;
}

}  // namespace mokta
