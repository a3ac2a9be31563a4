// The instruments' side of the protocol: requests and write frames taken
// byte by byte, answers built from the plant, faults put on them, the trace.
#include "mokta/sim/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>

#include "mokta/wire.h"

namespace mokta::sim {
namespace {

using wire::HasHighBit;
using wire::HexByte;

// A read request without a count byte is five bytes (EOT, id, pno, BCC, ENQ). With the count byte
// it is six, so a sixth byte that is not ENQ means the frame is too long.
constexpr std::size_t kShortestRequest = 5;
constexpr std::size_t kLongestRequest = 6;

// Only traces what came in. Unlike Sent, it adds nothing to out.bytes, so nothing is transmitted.
void Received(Seconds now, Output& out, std::vector<uint8_t> bytes, std::string note) {
  out.events.push_back(TraceEvent{now, Direction::Rx, std::move(bytes), std::move(note)});
}

// The instrument as the frame's description names it (two hex digits, as in
// an address), with the byte it would answer to.
std::string NoInstrument(uint8_t address) {
  return "ignored: no instrument " + HexByte(static_cast<uint8_t>(address & 0x7FU)) +
         " here (address byte " + HexByte(address) + ")";
}

std::string OffLine(int id) {
  return "ignored: instrument " + HexByte(static_cast<uint8_t>(id)) + " is off the line";
}

// The elements a reply block carries: STX, 4 bytes each, end character, BCC.
int ElementsIn(const std::vector<uint8_t>& block) {
  // Subtracts the three framing bytes and divides by the element size. For example, an 11-byte
  // block gives (11 - 3) / 4 = 2 elements.
  return static_cast<int>((block.size() - 3) / 4);
}

// Appends to the bytes the caller transmits and traces them as tx. An empty vector, such as a
// silence fault, transmits nothing but still leaves a trace line, which FormatTrace shows as
// "(nothing)".
void Sent(Seconds now, Output& out, std::vector<uint8_t> bytes, std::string note) {
  out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
  out.events.push_back(TraceEvent{now, Direction::Tx, std::move(bytes), std::move(note)});
}

}  // namespace

// Builds one line: time to six decimals, then the direction, then the hex of the bytes. After that
// come the descriptions of each frame split out of them, joined by " | ", and any note in
// brackets.
std::string FormatTrace(const TraceEvent& event) {
  std::array<char, 32> time{};
  std::snprintf(time.data(), time.size(), "%.6f", event.time.count());
  std::string line = time.data();
  line += event.direction == Direction::Rx ? " rx " : " tx ";
  if (event.bytes.empty()) {
    line += "(nothing)";
  } else {
    line += wire::Hex(event.bytes) + "  ";
    std::string meaning;
    for (const std::vector<uint8_t>& frame : wire::SplitFrames(event.bytes)) {
      if (!meaning.empty()) {
        meaning += " | ";
      }
      meaning += wire::Describe(frame).text;
    }
    line += meaning;
  }
  if (!event.note.empty()) {
    line += " [" + event.note + "]";
  }
  return line;
}

// Stations are keyed by the address byte that AddressByte makes from the id, not by the id, so
// incoming frames can be matched on their raw byte. Each cell starts with its level at the stored
// value and its last update at time zero.
Engine::Engine(const Plant& plant, FaultOptions faults) : faults_(std::move(faults)) {
  CheckPlant(plant);
  for (const Instrument& instrument : plant.instruments) {
    Station& station = stations_[AddressByte(instrument.id)];
    station.id = instrument.id;
    station.name = instrument.name;
    station.turnaround = instrument.turnaround;
    station.online = instrument.online;
    for (const auto& [pno, parameter] : instrument.parameters) {
      station.cells[pno] = Cell{parameter, static_cast<double>(parameter.value), Seconds{}};
    }
  }
}

// latest_ keeps the highest time seen; Set later uses it as its clock. answering_ is cleared so
// that a turnaround is drawn only when this call's bytes made a station answer. frame_ survives
// between calls, so a frame may arrive split over several calls, but stray bytes are flushed at
// the end of each call.
Output Engine::Receive(std::span<const uint8_t> bytes, Seconds now) {
  const std::scoped_lock lock(mutex_);
  latest_ = std::max(latest_, now);
  answering_.reset();
  Output out;
  for (const uint8_t byte : bytes) {
    Take(byte, now, out);
  }
  FlushStray(now, out);
  if (answering_) {
    out.turnaround = DrawTurnaround(stations_.at(*answering_));
  }
  return out;
}

// Outside a frame, only EOT opens one; ACK and NAK steer the reply, and any other byte is
// collected as stray. Inside a frame, an EOT restarts it and the cut frame is counted as ignored.
void Engine::Take(uint8_t byte, Seconds now, Output& out) {
  if (frame_.empty()) {
    if (byte == wire::kEot) {
      FlushStray(now, out);
      frame_.push_back(byte);
      reply_.reset();  // a new frame abandons any reply in progress
      out.newFrame = true;
    } else if (byte == wire::kAck || byte == wire::kNak) {
      FlushStray(now, out);
      ReplyControl(byte, now, out);
    } else {
      stray_.push_back(byte);
    }
    return;
  }
  if (byte == wire::kEot) {
    ++counters_.ignored;
    Received(now, out, frame_, "ignored: cut short by a new EOT");
    frame_.assign(1, wire::kEot);
    out.newFrame = true;
    return;
  }
  frame_.push_back(byte);
  // STX as the fourth byte marks a write frame (EOT, id, id, STX). Its bytes are then gathered up
  // to the full write size without further checks, except that an EOT still cuts it short.
  if (frame_.size() > 3 && frame_[3] == wire::kStx) {
    if (frame_.size() == wire::kWriteFrameSize) {
      AnswerWrite(now, out);
      frame_.clear();
    }
    return;
  }
  // ENQ ends a read request, whatever its length; AnswerRead then judges the length.
  if (byte == wire::kEnq) {
    AnswerRead(now, out);
    frame_.clear();
    return;
  }
  // Every byte between EOT and ENQ must have bit 7 set. Reaching six bytes without an ENQ also
  // drops the frame.
  if (!HasHighBit(byte) || frame_.size() >= kLongestRequest) {
    ++counters_.ignored;
    Received(now, out, frame_, "ignored: not a request");
    frame_.clear();
  }
}

// All stray bytes gathered so far go into one ignored trace event. It is called before a frame or
// control byte is handled, so the trace keeps arrival order.
void Engine::FlushStray(Seconds now, Output& out) {
  if (!stray_.empty()) {
    ++counters_.ignored;
    Received(now, out, std::exchange(stray_, {}), "ignored: outside a frame");
  }
}

// EOT, id, pno, [count], BCC, ENQ
void Engine::AnswerRead(Seconds now, Output& out) {
  const std::size_t size = frame_.size();
  // The size guard keeps frame_[1] in range; a frame may be just EOT and ENQ.
  Station* station = size >= 2 ? FindStation(frame_[1]) : nullptr;
  if (size < kShortestRequest || station == nullptr) {
    ++counters_.ignored;
    Received(now, out, frame_,
             size < kShortestRequest ? "ignored: too short" : NoInstrument(frame_[1]));
    return;
  }
  if (!station->online) {
    ++counters_.ignored;
    Received(now, out, frame_, OffLine(station->id));
    return;
  }
  // The BCC covers the bytes from the id up to the one before the BCC. That is id and pno in a
  // five-byte request, plus the count in a six-byte one.
  if (wire::Bcc(std::span(frame_).subspan(1, size - 3)) != frame_[size - 2]) {
    ++counters_.ignored;
    Received(now, out, frame_, "ignored: BCC wrong, no answer");
    return;
  }
  Received(now, out, frame_, "");
  // Set before any refusal, so even a refused request draws a turnaround.
  answering_ = frame_[1];
  ++counters_.requests;
  const int pno = frame_[2] & 0x7F;
  const int count = size == kLongestRequest ? frame_[3] & 0x7F : 1;
  std::vector<wire::Element> elements;
  std::string refusal;
  // The requested range is pno through pno + count - 1, and it must lie within kParameterCount
  // parameters.
  if (count == 0) {
    refusal = "count 0";
  } else if (pno + count > wire::kParameterCount) {
    refusal = "parameters past 127";
  }
  // The loop stops at the first missing parameter. A refusal is answered by a lone EOT, and no
  // reply is kept for ACK or NAK.
  for (int p = pno; refusal.empty() && p < pno + count; ++p) {
    const auto cell = station->cells.find(p);
    if (cell == station->cells.end()) {
      refusal = "no parameter " + std::to_string(p);
      break;
    }
    elements.push_back(wire::Element{p, ValueAt(*station, cell->second, now),
                                     wire::FormatFieldOf(cell->second.parameter.formatCode)});
  }
  if (!refusal.empty()) {
    ++counters_.refusals;
    Sent(now, out, {wire::kEot}, "refused: " + refusal);
    return;
  }
  // The elements are cut into blocks of kElementsPerBlock, and only the final block is built as
  // the last. The reply starts at index 0 and holds the first pno so that SendBlock can tell which
  // parameters each block carries.
  Reply reply{station->id, pno, {}, 0};
  for (std::size_t first = 0; first < elements.size(); first += wire::kElementsPerBlock) {
    const std::size_t last = std::min(first + wire::kElementsPerBlock, elements.size());
    reply.blocks.push_back(wire::ReplyBlock(std::span(elements).subspan(first, last - first),
                                            last == elements.size()));
  }
  // Only the first block goes out now; each later one waits for an ACK through ReplyControl.
  reply_ = std::move(reply);
  SendBlock(now, out);
}

// ACK steps on to the next block, NAK repeats the last one sent. After the
// last block an ACK ends the reply.
void Engine::ReplyControl(uint8_t byte, Seconds now, Output& out) {
  if (byte == wire::kAck) {
    ++counters_.acks;
  } else {
    ++counters_.naks;
  }
  if (!reply_) {
    Received(now, out, {byte}, "ignored: no reply in progress");
    return;
  }
  Received(now, out, {byte}, "");
  if (byte == wire::kAck) {
    if (reply_->index + 1 >= reply_->blocks.size()) {
      // The final ACK sends nothing and leaves answering_ unset, so no turnaround is drawn for it.
      reply_.reset();
      return;
    }
    ++reply_->index;
  }
  answering_ = AddressByte(reply_->id);
  SendBlock(now, out);
}

// first is the pno of this block's first element. Passed with the block's element count, it lets
// an aim at any parameter inside this block hit.
void Engine::SendBlock(Seconds now, Output& out) {
  const std::vector<uint8_t>& block = reply_->blocks[reply_->index];
  ++counters_.replyBlocks;
  const int first = reply_->first + static_cast<int>(reply_->index) * wire::kElementsPerBlock;
  const std::optional<FaultKind> fault =
      faults_.Next(AnswerFor{reply_->id, first, ElementsIn(block)});
  if (fault) {
    // An empty result, for example an order fault on a one-element block, sends the block
    // unchanged and is not counted. The fault plan has still counted the answer. The block stored
    // in reply_ stays intact, so a NAK re-sends the clean one.
    std::optional<std::vector<uint8_t>> changed = ApplyToBlock(*fault, block);
    if (changed) {
      ++counters_.faults;
      Sent(now, out, std::move(*changed), "fault: " + std::string(FaultName(*fault)));
      return;
    }
  }
  Sent(now, out, block, "");
}

// EOT, id, id, STX, pno, high, middle, low, ETX, BCC
void Engine::AnswerWrite(Seconds now, Output& out) {
  const std::vector<uint8_t>& f = frame_;
  Station* station = FindStation(f[1]);
  if (station == nullptr) {
    ++counters_.ignored;
    Received(now, out, frame_, NoInstrument(f[1]));
    return;
  }
  if (!station->online) {
    ++counters_.ignored;
    Received(now, out, frame_, OffLine(station->id));
    return;
  }
  Received(now, out, frame_, "");
  answering_ = f[1];
  // The element is decoded before validation, but it is used only once every check has passed.
  const wire::Element element = wire::DecodeElement(std::span(f).subspan(4, 4));
  const std::optional<int> formatCode = wire::FormatCodeOf(element.formatField);
  const auto cell = station->cells.find(element.pno);
  std::string refusal;
  if (f[1] != f[2]) {
    refusal = "address bytes differ";
  } else if (f[8] != wire::kEtx) {
    refusal = "ETX missing";
  } else if (!std::all_of(f.begin() + 4, f.begin() + 8, HasHighBit)) {
    refusal = "bit 7 missing";
  } else if (wire::Bcc(std::span(f).subspan(4, 5)) != f[9]) {
    refusal = "BCC wrong";
  } else if (!formatCode) {
    refusal = "format field not one code";
  } else if (cell == station->cells.end()) {
    refusal = "no parameter " + std::to_string(element.pno);
  } else if (cell->second.parameter.readOnly) {
    refusal = "parameter " + std::to_string(element.pno) + " is read-only";
  }
  uint8_t answer = wire::kNak;
  if (refusal.empty()) {
    // StoreValue also resets the level and clock, so a following value restarts from the written
    // one. The frame's format code replaces the stored code.
    StoreValue(cell->second, element.value, now);
    cell->second.parameter.formatCode = *formatCode;
    ++counters_.writesAccepted;
    answer = wire::kAck;
  } else {
    ++counters_.writesRefused;
    refusal = "refused: " + refusal;
  }
  // Refused writes also draw a fault, aimed at the written parameter alone. A kind that does not
  // suit a one-byte answer leaves the plain ACK or NAK.
  const std::optional<FaultKind> fault = faults_.Next(AnswerFor{station->id, element.pno, 1});
  if (fault) {
    std::optional<std::vector<uint8_t>> changed = ApplyToWriteAnswer(*fault, answer);
    if (changed) {
      ++counters_.faults;
      std::string note = "fault: " + std::string(FaultName(*fault));
      if (!refusal.empty()) {
        note = refusal + ", " + note;
      }
      Sent(now, out, std::move(*changed), note);
      return;
    }
  }
  Sent(now, out, {answer}, refusal);
}

Engine::Station* Engine::FindStation(uint8_t address) {
  const auto station = stations_.find(address);
  return station == stations_.end() ? nullptr : &station->second;
}

// Ids outside 0 to kHighestId are turned away before the address byte is made. The stored id must
// also equal the given id, not just the address byte.
const Engine::Cell* Engine::FindCell(int id, int pno) const {
  if (id < 0 || id > wire::kHighestId) {
    return nullptr;
  }
  const auto station = stations_.find(AddressByte(id));
  if (station == stations_.end() || station->second.id != id) {
    return nullptr;
  }
  const auto cell = station->second.cells.find(pno);
  return cell == station->second.cells.end() ? nullptr : &cell->second;
}

Engine::Cell* Engine::FindCell(int id, int pno) {
  return const_cast<Cell*>(std::as_const(*this).FindCell(id, pno));
}

void Engine::StoreValue(Cell& cell, uint16_t value, Seconds now) {
  cell.parameter.value = value;
  cell.level = value;
  cell.last = now;
}

// Moves a value that follows another on to where its lag has brought it by now.
void Engine::Advance(Station& station, Cell& cell, Seconds now) {
  const Drift& drift = *cell.parameter.drift;
  const double target = station.cells.at(*drift.follow).parameter.value;
  const double elapsed = std::max(0.0, (now - cell.last).count());
  if (drift.lag <= 0.0) {
    cell.level = target;
  } else {
    cell.level += (target - cell.level) * (1.0 - std::exp(-elapsed / drift.lag));
  }
  cell.last = std::max(cell.last, now);
}

// Reading changes state, since a following value is advanced to now. The sine term uses absolute
// time: with amplitude 10 and period 4 s at 1 s, it adds 10. The result is rounded and clamped to
// 0..65535.
uint16_t Engine::ValueAt(Station& station, Cell& cell, Seconds now) {
  const Parameter& parameter = cell.parameter;
  if (!parameter.drift) {
    return parameter.value;
  }
  const Drift& drift = *parameter.drift;
  double level = parameter.value;
  if (drift.follow) {
    Advance(station, cell, now);
    level = cell.level;
  }
  if (drift.period > 0.0) {
    level += drift.amplitude * std::sin(2.0 * std::numbers::pi * now.count() / drift.period);
  }
  return static_cast<uint16_t>(std::clamp(std::round(level), 0.0, 65535.0));
}

// Returns the stored parameter; no drift is applied.
std::optional<Parameter> Engine::Get(int id, int pno) const {
  const std::scoped_lock lock(mutex_);
  const Cell* cell = FindCell(id, pno);
  return cell == nullptr ? std::nullopt : std::optional(cell->parameter);
}

// FindCell validates the id and pno first, so the at() calls below cannot throw.
std::optional<uint16_t> Engine::LiveValue(int id, int pno, Seconds now) {
  const std::scoped_lock lock(mutex_);
  if (FindCell(id, pno) == nullptr) {
    return std::nullopt;
  }
  Station& station = stations_.at(AddressByte(id));
  return ValueAt(station, station.cells.at(pno), now);
}

// With no time given, the value is stored as of the latest time Receive saw. The format code is
// checked before anything changes, so a bad code leaves the value untouched.
bool Engine::Set(int id, int pno, uint16_t value, std::optional<int> formatCode) {
  const std::scoped_lock lock(mutex_);
  Cell* cell = FindCell(id, pno);
  if (cell == nullptr || (formatCode && (*formatCode < 0 || *formatCode >= wire::kFormatCodes))) {
    return false;
  }
  StoreValue(*cell, value, latest_);
  if (formatCode) {
    cell->parameter.formatCode = *formatCode;
  }
  return true;
}

bool Engine::SetFormatCode(int id, int pno, int formatCode) {
  const std::scoped_lock lock(mutex_);
  Cell* cell = FindCell(id, pno);
  if (cell == nullptr || formatCode < 0 || formatCode >= wire::kFormatCodes) {
    return false;
  }
  cell->parameter.formatCode = formatCode;
  return true;
}

Engine::Station* Engine::FindStationById(int id) {
  return const_cast<Station*>(std::as_const(*this).FindStationById(id));
}

const Engine::Station* Engine::FindStationById(int id) const {
  if (id < 0 || id > wire::kHighestId) {
    return nullptr;
  }
  const auto station = stations_.find(AddressByte(id));
  return station == stations_.end() || station->second.id != id ? nullptr : &station->second;
}

// Going offline drops a reply in progress for that instrument, so later ACK or NAK bytes are
// ignored. Going back online does not restore the reply.
bool Engine::SetOnline(int id, bool online) {
  const std::scoped_lock lock(mutex_);
  Station* station = FindStationById(id);
  if (station == nullptr) {
    return false;
  }
  station->online = online;
  if (!online && reply_ && reply_->id == id) {
    reply_.reset();  // unplugged in the middle of a reply
  }
  return true;
}

bool Engine::HasInstrument(int id) const {
  const std::scoped_lock lock(mutex_);
  return FindStationById(id) != nullptr;
}

void Engine::SetLineTurnaround(Turnaround turnaround) {
  const std::scoped_lock lock(mutex_);
  lineTurnaround_ = turnaround;
}

Turnaround Engine::LineTurnaround() const {
  const std::scoped_lock lock(mutex_);
  return lineTurnaround_;
}

// An empty turnaround makes the instrument fall back to the line turnaround in DrawTurnaround.
bool Engine::SetTurnaround(int id, std::optional<Turnaround> turnaround) {
  const std::scoped_lock lock(mutex_);
  Station* station = FindStationById(id);
  if (station == nullptr) {
    return false;
  }
  station->turnaround = turnaround;
  return true;
}

void Engine::SeedTurnarounds(uint32_t seed) {
  const std::scoped_lock lock(mutex_);
  turnarounds_.seed(seed);
}

// The span is inclusive: with a low of 100 µs and a high of 300 µs, span is 201 and the result
// lies between 100 and 300 µs.
std::chrono::microseconds Engine::DrawTurnaround(const Station& station) {
  const Turnaround range = station.turnaround.value_or(lineTurnaround_);
  if (range.high <= range.low) {
    return range.low;  // fixed: nothing drawn
  }
  // Straight from the generator's words, so that a seed means the same
  // turnarounds with every standard library.
  const auto span = static_cast<uint64_t>((range.high - range.low).count()) + 1;
  return range.low + std::chrono::microseconds(static_cast<int64_t>(turnarounds_() % span));
}

void Engine::SetFaultRate(double rate, std::vector<FaultKind> kinds) {
  const std::scoped_lock lock(mutex_);
  faults_.SetRate(rate, std::move(kinds));
}

// A pno, if given, must name an existing parameter of that instrument.
bool Engine::Aim(const AimedFault& aim) {
  const std::scoped_lock lock(mutex_);
  if (FindStationById(aim.id) == nullptr || (aim.pno && FindCell(aim.id, *aim.pno) == nullptr)) {
    return false;
  }
  faults_.Aim(aim);
  return true;
}

// No validation is done; the result tells whether an aim was removed.
bool Engine::Unaim(int id, std::optional<int> pno) {
  const std::scoped_lock lock(mutex_);
  return faults_.Unaim(id, pno);
}

void Engine::ClearAims() {
  const std::scoped_lock lock(mutex_);
  faults_.ClearAims();
}

std::vector<AimedFault> Engine::Aims() const {
  const std::scoped_lock lock(mutex_);
  return faults_.Aims();
}

double Engine::FaultRate() const {
  const std::scoped_lock lock(mutex_);
  return faults_.Rate();
}

std::vector<FaultKind> Engine::FaultKinds() const {
  const std::scoped_lock lock(mutex_);
  return faults_.Kinds();
}

Counters Engine::GetCounters() const {
  const std::scoped_lock lock(mutex_);
  return counters_;
}

// Stored values only: drift is neither advanced nor applied.
Plant Engine::Snapshot() const {
  const std::scoped_lock lock(mutex_);
  Plant plant;
  for (const auto& [address, station] : stations_) {
    Instrument instrument{station.id, station.name, {}, station.turnaround, station.online};
    for (const auto& [pno, cell] : station.cells) {
      instrument.parameters[pno] = cell.parameter;
    }
    plant.instruments.push_back(std::move(instrument));
  }
  return plant;
}

// Uses the later of now and latest_. Following cells are advanced, which changes their level and
// clock, and the copy takes their rounded level. The sine term is not included, and the stored
// value is unchanged.
Plant Engine::Dump(Seconds now) {
  const std::scoped_lock lock(mutex_);
  const Seconds at = std::max(latest_, now);
  Plant plant;
  for (auto& [address, station] : stations_) {
    Instrument instrument{station.id, station.name, {}, station.turnaround, station.online};
    for (auto& [pno, cell] : station.cells) {
      Parameter parameter = cell.parameter;
      if (parameter.drift && parameter.drift->follow) {
        Advance(station, cell, at);
        parameter.value = static_cast<uint16_t>(std::clamp(std::round(cell.level), 0.0, 65535.0));
      }
      instrument.parameters[pno] = parameter;
    }
    plant.instruments.push_back(std::move(instrument));
  }
  return plant;
}

}  // namespace mokta::sim
