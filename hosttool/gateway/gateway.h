// mokta gateway: the poll of a configuration file, its values published to
// an MQTT broker and its writable gates written from it, as a service that
// runs until it is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/driver_loader.h"

namespace mokta {

class WireTrace;

// How often the gateway publishes its figures on PREFIX/stats.
constexpr std::chrono::seconds kStatsEvery{60};
// How many writes may wait for their channel's thread; one more is refused.
constexpr std::size_t kMaxWaitingWrites = 16;

// When a gate's value is published: when it changed (value, result or
// error), and when heartbeat has passed since it was last published, so
// that a consumer can tell a stale value from an unchanged one.
class ValueWatch {
 public:
  explicit ValueWatch(std::chrono::steady_clock::duration heartbeat) : heartbeat_(heartbeat) {}

  // Whether a reading is to be published now; when it is, it is taken as
  // published.
  bool Due(const nlohmann::ordered_json& fields, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration heartbeat_;
  nlohmann::ordered_json last_;
  std::chrono::steady_clock::time_point published_{};
  bool ever_ = false;
};

// Runs the gateway of the configuration file until stop is set (or its
// rounds are done); returns the tool's exit code.
int RunGateway(const DriverLibrary& driver, const std::string& configFile, WireTrace* trace,
               const std::atomic<bool>& stop);

}  // namespace mokta
