// The instruments' side of the line protocol, without any I/O or clock: bytes
// go in with the time they arrived, the bytes to answer with come out, with a
// trace of what was received and sent. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"

namespace mokta::sim {

// The engine's time: the simulator gives it the time since it started, so
// that drifts start from the plant file's values.
using Seconds = std::chrono::duration<double>;

enum class Direction { Rx, Tx };

// One frame received or sent. A tx event with no bytes is an answer that was
// kept back (the silence fault).
struct TraceEvent {
  // From the engine, the time given to Receive. The simulator stamps each
  // event again before it is traced, with the monotonic clock's seconds
  // (std::chrono::steady_clock since its epoch), which the driver's wire
  // trace uses too: the frame's arrival, or the moment its first byte went out.
  Seconds time{};
  Direction direction = Direction::Rx;
  std::vector<uint8_t> bytes;
  std::string note;  // "fault: bcc", "ignored: ...", "refused: ..."; empty when nothing to add
};

// "18269.235290 rx 04 81 85 84 05  read request: instrument 01, parameter 5, BCC 84 ok"
// with " [note]" after it when the event has a note. The time is printed as
// the driver's wire trace prints it: seconds with six decimals.
std::string FormatTrace(const TraceEvent& event);

struct Counters {
  uint64_t requests = 0;        // read requests for an instrument here, with a good BCC
  uint64_t replyBlocks = 0;     // reply blocks sent, repeats included
  uint64_t refusals = 0;        // requests answered with EOT alone
  uint64_t acks = 0;            // ACKs received
  uint64_t naks = 0;            // NAKs received
  uint64_t writesAccepted = 0;  // write frames stored and answered with ACK
  uint64_t writesRefused = 0;   // write frames answered with NAK
  uint64_t ignored = 0;         // frames and bytes nobody here answers
  uint64_t faults = 0;          // faults applied to answers

  friend bool operator==(const Counters&, const Counters&) = default;
};

// What the engine made of a piece of input.
struct Output {
  std::vector<uint8_t> bytes;      // to send, in order
  std::vector<TraceEvent> events;  // received and sent frames, in order
  // An EOT arrived: the master has started a new frame, so whatever of an
  // earlier answer is still waiting to go out should not go.
  bool newFrame = false;
  // When an instrument answers here: the turnaround drawn for its answer,
  // from the instrument's range or else the line's.
  std::optional<std::chrono::microseconds> turnaround;
};

class Engine {
 public:
  // Throws PlantError for a plant CheckPlant refuses.
  explicit Engine(const Plant& plant, FaultOptions faults = {});

  // Takes bytes received at time now (times must not go backwards).
  Output Receive(std::span<const uint8_t> bytes, Seconds now);

  // The stored parameter; nullopt when the instrument or parameter does not exist.
  std::optional<Parameter> Get(int id, int pno) const;
  // The value a read at time now answers with, drift included.
  std::optional<uint16_t> LiveValue(int id, int pno, Seconds now);
  // Stores a value (and a format code when given) as a write would, but
  // read-only parameters too. False when the parameter does not exist.
  bool Set(int id, int pno, uint16_t value, std::optional<int> formatCode = std::nullopt);

  // Stores a format code alone. False when the parameter does not exist or
  // the code is outside 0..4.
  bool SetFormatCode(int id, int pno, int formatCode);
  // Takes an instrument off the line (it answers nothing, as if unplugged)
  // or puts it back. False when there is no such instrument.
  bool SetOnline(int id, bool online);
  bool HasInstrument(int id) const;

  // Turnarounds: the line's, and an instrument's own in place of it (none:
  // the line's again). Each answer's is drawn evenly from its range with a
  // generator of its own, seeded: the same seed gives the same turnarounds
  // on the same traffic. False when there is no such instrument.
  void SetLineTurnaround(Turnaround turnaround);
  Turnaround LineTurnaround() const;
  bool SetTurnaround(int id, std::optional<Turnaround> turnaround);
  void SeedTurnarounds(uint32_t seed);

  // Faults: the line's rate and kinds, and faults aimed at one instrument or
  // parameter (FaultPlan). Aim is false when the instrument or parameter
  // does not exist.
  void SetFaultRate(double rate, std::vector<FaultKind> kinds);
  bool Aim(const AimedFault& aim);
  bool Unaim(int id, std::optional<int> pno);
  void ClearAims();
  std::vector<AimedFault> Aims() const;
  double FaultRate() const;
  std::vector<FaultKind> FaultKinds() const;

  Counters GetCounters() const;
  // The instruments and their parameters as stored now.
  Plant Snapshot() const;
  // The plant as it stands at time now (or the latest time given to Receive
  // when that is later): as Snapshot, but a value that follows another is
  // where its lag has brought it.
  Plant Dump(Seconds now = Seconds{});

 private:
  struct Cell {
    Parameter parameter;
    double level = 0.0;  // for a parameter that follows another
    Seconds last{};
  };
  struct Station {
    int id = 0;
    std::string name;
    std::map<int, Cell> cells;
    std::optional<Turnaround> turnaround;
    bool online = true;
  };
  struct Reply {
    int id = 0;     // the instrument answering
    int first = 0;  // the first parameter of the request
    std::vector<std::vector<uint8_t>> blocks;
    std::size_t index = 0;
  };

  void Take(uint8_t byte, Seconds now, Output& out);
  void FlushStray(Seconds now, Output& out);
  void AnswerRead(Seconds now, Output& out);
  void AnswerWrite(Seconds now, Output& out);
  void ReplyControl(uint8_t byte, Seconds now, Output& out);
  void SendBlock(Seconds now, Output& out);
  Station* FindStation(uint8_t address);
  Station* FindStationById(int id);
  const Station* FindStationById(int id) const;
  std::chrono::microseconds DrawTurnaround(const Station& station);
  static void Advance(Station& station, Cell& cell, Seconds now);
  const Cell* FindCell(int id, int pno) const;
  Cell* FindCell(int id, int pno);
  static void StoreValue(Cell& cell, uint16_t value, Seconds now);
  static uint16_t ValueAt(Station& station, Cell& cell, Seconds now);

  mutable std::mutex mutex_;
  std::map<uint8_t, Station> stations_;  // by address byte
  FaultPlan faults_;
  Counters counters_;
  std::vector<uint8_t> frame_;  // a frame being received, from its EOT
  std::vector<uint8_t> stray_;  // bytes outside any frame, not yet traced
  std::optional<Reply> reply_;  // the reply in progress
  Seconds latest_{};
  std::optional<uint8_t> answering_;  // the instrument answering in this Receive
  Turnaround lineTurnaround_{std::chrono::microseconds{2000}, std::chrono::microseconds{2000}};
  // Seeded: the same seed must give the same turnarounds.
  std::mt19937 turnarounds_{1};  // NOLINT(cert-msc32-c,cert-msc51-cpp)
};

}  // namespace mokta::sim
