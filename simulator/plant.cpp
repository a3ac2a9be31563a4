// The plant: the built-in one, plant files read and written, turnarounds
// parsed, and the values that drift while the line is served.
#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mokta/input_file.h"
#include "mokta/sim/plant.h"
#include "mokta/wire.h"

namespace mokta::sim {
namespace {

// Ids run from 0x00 to 0x8F inclusive; both the file reader and CheckInstrument enforce this
// limit.
constexpr int kHighestId = 0x8F;
constexpr int kHighestPno = 127;
constexpr int kHighestFormat = 4;
// A parameter value must fit its uint16_t, so 65535 is the largest a plant file may give.
constexpr int64_t kHighestValue = 65535;

// An id as a plant file writes it: 0x01, 0x0A, 0x8F.
std::string IdText(int64_t id) {
  // Negative ids are printed in decimal. The hex format goes through an unsigned cast, which would
  // turn -1 into a huge number.
  if (id < 0) {
    return std::to_string(id);
  }
  std::array<char, 24> text{};
  // The %02llX format pads to at least two upper-case digits, so 10 becomes "0x0A" and 143 becomes
  // "0x8F".
  std::snprintf(text.data(), text.size(), "0x%02llX", static_cast<unsigned long long>(id));
  return text.data();
}

// Whole microseconds become fractional milliseconds, for example 2500 becomes 2.5.
double Milliseconds(std::chrono::microseconds time) {
  return static_cast<double>(time.count()) / 1000.0;
}

// The shortest text that reads back as the same number.
std::string NumberText(double number) {
  std::array<char, 64> text{};
  // Plain to_chars gives the shortest text that reads back exactly, for example 2.5 gives "2.5"
  // and not "2.500000". to_string is used only if to_chars fails.
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc{} ? std::string(text.data(), end) : std::to_string(number);
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      std::array<char, 8> escape{};
      std::snprintf(escape.data(), escape.size(), "\\u%04X", static_cast<unsigned>(byte));
      out += escape.data();
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Checks one instrument; the prefix says where, for messages.
void CheckInstrument(const Instrument& instrument, const std::string& where) {
  if (instrument.id < 0 || instrument.id > kHighestId) {
    throw PlantError(where + "instrument id " + IdText(instrument.id) + " outside 0x00..0x8F");
  }
  if (instrument.turnaround) {
    const Turnaround& t = *instrument.turnaround;
    // Rejects a negative low end, a backwards range, or a high end past kLongestTurnaroundMs. A
    // fixed turnaround has low equal to high, so it passes the middle test.
    if (t.low.count() < 0 || t.low > t.high || Milliseconds(t.high) > kLongestTurnaroundMs) {
      throw PlantError(where + "instrument " + IdText(instrument.id) + ": turnaround " +
                       FormatTurnaround(t) + " is not a range within 0..10000 ms");
    }
  }
  for (const auto& [pno, parameter] : instrument.parameters) {
    const std::string what =
        where + "instrument " + IdText(instrument.id) + ", parameter " + std::to_string(pno) + ": ";
    if (pno < 0 || pno > kHighestPno) {
      throw PlantError(what + "parameter number outside 0..127");
    }
    if (parameter.formatCode < 0 || parameter.formatCode > kHighestFormat) {
      throw PlantError(what + "format code " + std::to_string(parameter.formatCode) +
                       " outside 0..4");
    }
    if (!parameter.drift) {
      continue;
    }
    const Drift& drift = *parameter.drift;
    // Only period and lag are checked for sign here; the amplitude may be negative in memory.
    if (drift.period < 0.0 || drift.lag < 0.0) {
      throw PlantError(what + "drift period and lag must not be negative");
    }
    // A drift may follow only a parameter of the same instrument.
    if (drift.follow && !instrument.parameters.contains(*drift.follow)) {
      throw PlantError(what + "drift follows parameter " + std::to_string(*drift.follow) +
                       ", which the instrument does not have");
    }
  }
}

Parameter MakeParameter(uint16_t value, int formatCode, bool readOnly,
                        std::optional<Drift> drift = std::nullopt) {
  return Parameter{value, formatCode, readOnly, drift};
}

// A furnace zone: 0 process value (follows the setpoint), 1 setpoint,
// 2 output in tenths of a percent, 3 status word, 4 high alarm limit,
// 5 alarm kind (its format code says which alarm is armed), 6 ramp rate,
// 7 working hours.
Instrument Zone(int id, const std::string& name, uint16_t start, uint16_t setpoint,
                double wavePeriod) {
  // The process value drifts as a wave and also follows parameter 1, the setpoint; the comment
  // above names this link.
  Instrument zone{id, name, {}};
  zone.parameters[0] = MakeParameter(start, 0, true, Drift{1.5, wavePeriod, 1, 40.0});
  zone.parameters[1] = MakeParameter(setpoint, 0, false);
  // The output waves with 0.7 of the zone's period, so its wave slips out of step with the process
  // value: a period of 20 gives 14.
  zone.parameters[2] = MakeParameter(455, 1, true, Drift{40.0, wavePeriod * 0.7, {}, 0.0});
  zone.parameters[3] = MakeParameter(0x0005, 3, true);  // bit 0 running, bit 2 heating
  // The high alarm limit sits 50 above the setpoint, for example 300 gives 350.
  zone.parameters[4] = MakeParameter(static_cast<uint16_t>(setpoint + 50), 0, false);
  zone.parameters[5] = MakeParameter(0, 2, false);
  zone.parameters[6] = MakeParameter(10, 0, false);
  zone.parameters[7] = MakeParameter(1234, 4, true);
  return zone;
}

// --- plant files ---

class FileReader {
 public:
  // One reader serves one file. Its source name prefixes every message, and addresses_ collects
  // address bytes across all instruments of that file, so each file needs a new reader.
  explicit FileReader(std::string sourceName) : source_(std::move(sourceName)) {}

  // Every top-level key must be "instrument", holding an array of tables. Each entry can therefore
  // be taken as a table without a check. A file with no instruments is refused after the loop.
  Plant Read(const toml::table& root) {
    Plant plant;
    for (const auto& [key, node] : root) {
      if (key.str() != "instrument") {
        Fail(key.source(), "unknown key '" + std::string(key.str()) + "'");
      }
      const toml::array* list = node.as_array();
      if (list == nullptr || !list->is_array_of_tables()) {
        Fail(node.source(), "'instrument' must be an array of tables ([[instrument]])");
      }
      for (const toml::node& entry : *list) {
        plant.instruments.push_back(ReadInstrument(*entry.as_table()));
      }
    }
    if (plant.instruments.empty()) {
      throw PlantError(source_ + ": no [[instrument]] in the plant");
    }
    return plant;
  }

 private:
  // Messages read "source:line: problem". Because Fail never returns, callers need no return after
  // it.
  [[noreturn]] void Fail(const toml::source_region& where, const std::string& problem) const {
    throw PlantError(source_ + ":" + std::to_string(where.begin.line) + ": " + problem);
  }

  // value_exact accepts only a TOML integer, so 3.0 is refused even though it is whole. Both
  // bounds are inclusive.
  int64_t Integer(const toml::node& node, const std::string& name, int64_t low, int64_t high) {
    const std::optional<int64_t> value = node.value_exact<int64_t>();
    if (!value) {
      Fail(node.source(), "'" + name + "' must be an integer");
    }
    if (*value < low || *value > high) {
      Fail(node.source(), "'" + name + "' " + std::to_string(*value) + " outside " +
                              std::to_string(low) + ".." + std::to_string(high));
    }
    return *value;
  }

  // Integers and floats are both accepted. Negatives are refused, so unlike CheckInstrument, a
  // file cannot give a negative amplitude.
  double Number(const toml::node& node, const std::string& name) {
    if (!node.is_number()) {
      Fail(node.source(), "'" + name + "' must be a number");
    }
    const double value = node.value<double>().value_or(0.0);
    if (value < 0.0) {
      Fail(node.source(), "'" + name + "' must not be negative");
    }
    return value;
  }

  // The id is looked up before the other keys, wherever it stands in the table, because the
  // address clash check and every later message need it.
  Instrument ReadInstrument(const toml::table& table) {
    Instrument instrument;
    const toml::node* id = table.get("id");
    if (id == nullptr) {
      Fail(table.source(), "instrument without 'id'");
    }
    const std::optional<int64_t> number = id->value_exact<int64_t>();
    if (!number) {
      Fail(id->source(), "'id' must be an integer, such as 0x01");
    }
    if (*number < 0 || *number > kHighestId) {
      Fail(id->source(), "'id' " + IdText(*number) + " outside 0x00..0x8F");
    }
    instrument.id = static_cast<int>(*number);
    // Two ids with the same AddressByte are refused. The message names the earlier instrument and
    // its line, which addresses_ kept from its own read.
    const uint8_t address = AddressByte(instrument.id);
    const auto earlier = addresses_.find(address);
    if (earlier != addresses_.end()) {
      Fail(id->source(), "instrument id " + IdText(instrument.id) + " shares its address byte " +
                             wire::HexByte(address) + " with instrument id " +
                             IdText(earlier->second.id) + " (line " +
                             std::to_string(earlier->second.line) + ")");
    }
    addresses_[address] = Earlier{instrument.id, id->source().begin.line};
    for (const auto& [key, node] : table) {
      const std::string_view name = key.str();
      if (name == "id") {
        continue;
      }
      if (name == "name") {
        const std::optional<std::string> text = node.value_exact<std::string>();
        if (!text) {
          Fail(node.source(), "'name' must be a string");
        }
        instrument.name = *text;
      } else if (name == "parameters") {
        const toml::table* parameters = node.as_table();
        if (parameters == nullptr) {
          Fail(node.source(), "'parameters' must be a table");
        }
        ReadParameters(*parameters, instrument);
      } else if (name == "turnaround") {
        instrument.turnaround = ReadTurnaround(node);
      } else if (name == "online") {
        const std::optional<bool> flag = node.value_exact<bool>();
        if (!flag) {
          Fail(node.source(), "'online' must be true or false");
        }
        instrument.online = *flag;
      } else {
        Fail(key.source(), "unknown key '" + std::string(name) + "' in an instrument");
      }
    }
    // The follow check waits until every parameter is read, because a drift may follow a parameter
    // written later in the table. followSources_ points the message at the drift's own place.
    for (const auto& [pno, parameter] : instrument.parameters) {
      if (parameter.drift && parameter.drift->follow &&
          !instrument.parameters.contains(*parameter.drift->follow)) {
        Fail(followSources_.at(pno), "parameter " + std::to_string(pno) + " follows parameter " +
                                         std::to_string(*parameter.drift->follow) +
                                         ", which the instrument does not have");
      }
    }
    // Parameter numbers repeat from one instrument to the next, so the drift places are dropped
    // before the next instrument.
    followSources_.clear();
    return instrument;
  }

  // A key must be one to three digits, so std::stoi cannot overflow. "7", "07" and "007" all give
  // parameter 7. "200" parses but is above 127, and "-1" or "1a" leave pno at -1; both cases are
  // refused.
  void ReadParameters(const toml::table& table, Instrument& instrument) {
    // The key each pno was given by, and its line: "1" and "01" are two keys
    // of TOML but one parameter.
    std::map<int, std::pair<std::string, std::size_t>> keys;
    for (const auto& [key, node] : table) {
      const std::string_view name = key.str();
      int pno = -1;
      if (!name.empty() && name.size() <= 3 &&
          name.find_first_not_of("0123456789") == std::string_view::npos) {
        pno = std::stoi(std::string(name));
      }
      if (pno < 0 || pno > kHighestPno) {
        Fail(key.source(), "parameter number '" + std::string(name) + "' outside 0..127");
      }
      std::pair<std::string, std::size_t> here{name, key.source().begin.line};
      const auto [given, fresh] = keys.emplace(pno, here);
      if (!fresh) {
        // Named at the later of the two, the first one beside it.
        std::pair<std::string, std::size_t> first = given->second;
        if (first.second > here.second) {
          std::swap(first, here);
        }
        throw PlantError(source_ + ":" + std::to_string(here.second) + ": parameter " +
                         std::to_string(pno) + " given twice, as '" + here.first + "' and as '" +
                         first.first + "' on line " + std::to_string(first.second));
      }
      instrument.parameters[pno] = ReadParameter(node, pno);
    }
  }

  // 5 (milliseconds) or "2..8" (a range the turnaround is drawn from).
  Turnaround ReadTurnaround(const toml::node& node) {
    // A number is turned into text and passed through ParseTurnaround, so 5 and "5" share every
    // check. For example, 2.5 becomes "2.5", which becomes 2500 µs.
    std::string text;
    if (const std::optional<std::string> range = node.value_exact<std::string>()) {
      text = *range;
    } else if (node.is_number()) {
      text = NumberText(node.value<double>().value_or(-1.0));
    } else {
      Fail(node.source(), "'turnaround' must be milliseconds (5) or a range (\"2..8\")");
    }
    try {
      return ParseTurnaround(text);
    } catch (const std::invalid_argument& error) {
      // The parser's message is given the file line of the turnaround key; control never gets past
      // Fail.
      Fail(node.source(), "'turnaround': " + std::string(error.what()));
    }
  }

  // A bare integer is only the value; format, read_only and drift keep the Parameter defaults. The
  // table form needs 'value', and its keys may come in any order.
  Parameter ReadParameter(const toml::node& node, int pno) {
    Parameter parameter;
    const std::string where = "parameter " + std::to_string(pno) + " ";
    if (node.is_integer()) {
      parameter.value = static_cast<uint16_t>(Integer(node, where + "value", 0, kHighestValue));
      return parameter;
    }
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      Fail(node.source(), where + "must be a value or a table { value = ... }");
    }
    const toml::node* value = table->get("value");
    if (value == nullptr) {
      Fail(node.source(), where + "without 'value'");
    }
    for (const auto& [key, field] : *table) {
      const std::string_view name = key.str();
      if (name == "value") {
        parameter.value = static_cast<uint16_t>(Integer(field, where + "value", 0, kHighestValue));
      } else if (name == "format") {
        parameter.formatCode =
            static_cast<int>(Integer(field, where + "format", 0, kHighestFormat));
      } else if (name == "read_only") {
        const std::optional<bool> flag = field.value_exact<bool>();
        if (!flag) {
          Fail(field.source(), "'read_only' must be true or false");
        }
        parameter.readOnly = *flag;
      } else if (name == "drift") {
        parameter.drift = ReadDrift(field, where);
        // Records where the drift was written, for the follow check in ReadInstrument.
        followSources_[pno] = field.source();
      } else {
        Fail(key.source(), "unknown key '" + std::string(name) + "' in " + where);
      }
    }
    return parameter;
  }

  // The flags record which keys appeared, not their values, so an amplitude of 0 still counts as
  // given.
  Drift ReadDrift(const toml::node& node, const std::string& where) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      Fail(node.source(), where + "'drift' must be a table");
    }
    Drift drift;
    bool amplitude = false;
    bool period = false;
    bool lag = false;
    for (const auto& [key, field] : *table) {
      const std::string_view name = key.str();
      if (name == "amplitude") {
        drift.amplitude = Number(field, "amplitude");
        amplitude = true;
      } else if (name == "period") {
        drift.period = Number(field, "period");
        period = true;
      } else if (name == "lag") {
        drift.lag = Number(field, "lag");
        lag = true;
      } else if (name == "follow") {
        drift.follow = static_cast<int>(Integer(field, "follow", 0, kHighestPno));
      } else {
        Fail(key.source(), "unknown key '" + std::string(name) + "' in a drift");
      }
    }
    // Halves of a drift that would quietly do nothing.
    if (amplitude != period) {
      Fail(node.source(), where + "drift: 'amplitude' and 'period' go together (a wave)");
    }
    if (lag && !drift.follow) {
      Fail(node.source(), where + "drift: 'lag' needs 'follow' (the parameter to follow)");
    }
    return drift;
  }

  // The first instrument seen for an address byte: its id and the line of its id key.
  struct Earlier {
    int id = 0;
    std::size_t line = 0;
  };

  std::string source_;
  std::map<uint8_t, Earlier> addresses_;  // by address byte
  std::map<int, toml::source_region> followSources_;
};

}  // namespace

// Runs after parsing, and also on plants built in code. The set repeats the address byte check
// without line numbers, since a plant in memory has none.
void CheckPlant(const Plant& plant) {
  std::set<uint8_t> addresses;
  for (const Instrument& instrument : plant.instruments) {
    CheckInstrument(instrument, "");
    if (!addresses.insert(AddressByte(instrument.id)).second) {
      throw PlantError("instrument id " + IdText(instrument.id) +
                       " shares its address byte with another instrument");
    }
  }
}

// Two zones at ids 0x01 and 0x02. Their different wave periods, 20 and 27, keep the zones from
// moving in step.
Plant DefaultPlant() {
  Plant plant;
  plant.instruments.push_back(Zone(0x01, "zone 1", 250, 300, 20.0));
  plant.instruments.push_back(Zone(0x02, "zone 2", 180, 220, 27.0));
  return plant;
}

// TOML syntax errors become PlantError with the parser's line. FileReader then reads the table,
// and CheckPlant checks the whole plant once more.
Plant ParsePlant(std::string_view text, const std::string& sourceName) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& error) {
    throw PlantError(sourceName + ":" + std::to_string(error.source().begin.line) + ": " +
                     std::string(error.description()));
  }
  Plant plant = FileReader(sourceName).Read(root);
  CheckPlant(plant);
  return plant;
}

// "5" gives 5000 µs at both ends, "2..8" gives 2000..8000 µs, and "2.5" gives 2500 µs. Each side
// must be consumed whole, so "5ms", " 5" or "..8" are refused. Values round to the nearest
// microsecond.
Turnaround ParseTurnaround(std::string_view text) {
  const auto milliseconds = [text](std::string_view number) {
    double value = -1.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc{} || end != number.data() + number.size()) {
      throw std::invalid_argument("'" + std::string(text) +
                                  "' is not milliseconds (5) or a range of them (2..8)");
    }
    // "nan" parses through from_chars, but every comparison with it is false, so this test refuses
    // it as well.
    if (!(value >= 0.0 && value <= kLongestTurnaroundMs)) {  // NaN too
      throw std::invalid_argument(std::string(number) + " ms outside 0..10000");
    }
    return std::chrono::microseconds(static_cast<int64_t>(std::llround(value * 1000.0)));
  };
  // Only the first ".." splits the text. "1..2..3" leaves "2..3" as the high side, which
  // from_chars does not consume whole.
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) {
    const std::chrono::microseconds fixed = milliseconds(text);
    return Turnaround{fixed, fixed};
  }
  const Turnaround range{milliseconds(text.substr(0, dots)), milliseconds(text.substr(dots + 2))};
  if (range.low > range.high) {
    throw std::invalid_argument("range " + std::string(text) + " runs backwards (low..high)");
  }
  return range;
}

// Inverse of ParseTurnaround: 5000..5000 µs gives "5" and 2000..8000 µs gives "2..8". Equal ends
// are written as one number.
std::string FormatTurnaround(const Turnaround& turnaround) {
  std::string text = NumberText(Milliseconds(turnaround.low));
  if (turnaround.high != turnaround.low) {
    text += ".." + NumberText(Milliseconds(turnaround.high));
  }
  return text;
}

// Only non-default values are written: format 0, read_only false, online true and empty names are
// left out. Parameters come in pno order. Each [instrument.parameters] header belongs to the
// [[instrument]] just above it.
std::string FormatPlant(const Plant& plant) {
  std::string text;
  for (const Instrument& instrument : plant.instruments) {
    text += text.empty() ? "" : "\n";
    text += "[[instrument]]\nid = " + IdText(instrument.id) + "\n";
    if (!instrument.name.empty()) {
      text += "name = " + Quoted(instrument.name) + "\n";
    }
    if (instrument.turnaround) {
      // The turnaround is always written as a quoted string, which ReadTurnaround accepts for both
      // fixed values and ranges.
      text += "turnaround = \"" + FormatTurnaround(*instrument.turnaround) + "\"\n";
    }
    if (!instrument.online) {
      text += "online = false\n";
    }
    text += "[instrument.parameters]\n";
    for (const auto& [pno, parameter] : instrument.parameters) {
      text += std::to_string(pno) + " = { value = " + std::to_string(parameter.value);
      if (parameter.formatCode != 0) {
        text += ", format = " + std::to_string(parameter.formatCode);
      }
      if (parameter.readOnly) {
        text += ", read_only = true";
      }
      if (parameter.drift) {
        const Drift& drift = *parameter.drift;
        std::string fields;
        const auto add = [&fields](const std::string& field) {
          fields += (fields.empty() ? " " : ", ") + field;
        };
        // The wave pair is written if either half is set, because ReadDrift needs amplitude and
        // period together. In the same way, follow always carries its lag. A drift with neither is
        // written as "drift = {}", which reads back as an empty drift.
        if (drift.period > 0.0 || drift.amplitude != 0.0) {
          add("amplitude = " + NumberText(drift.amplitude));
          add("period = " + NumberText(drift.period));
        }
        if (drift.follow) {
          add("follow = " + std::to_string(*drift.follow));
          add("lag = " + NumberText(drift.lag));
        }
        text += ", drift = {" + fields + (fields.empty() ? "}" : " }");
      }
      text += " }\n";
    }
  }
  return text;
}

void SavePlant(const Plant& plant, const std::filesystem::path& path) {
  const std::string text = FormatPlant(plant);
  std::filesystem::path temporary = path;
  // The text goes to a ".part" file and is renamed over the target. A failed write therefore
  // leaves the earlier plant file as it was.
  temporary += ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw PlantError(path.string() +
                       ": cannot be written: " + std::generic_category().message(errno));
    }
    out << text;
    out.flush();
    if (!out) {
      throw PlantError(path.string() +
                       ": cannot be written: " + std::generic_category().message(errno));
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // A failed rename removes the ".part" file before throwing.
    std::filesystem::remove(temporary, error);
    throw PlantError(path.string() + ": cannot be written: " + error.message());
  }
}

// InputFileProblem returns text when the file is unusable and an empty string when it may be read.
// The path becomes the source name, so messages read "path:line: ...".
Plant LoadPlant(const std::filesystem::path& path) {
  const std::string unusable = InputFileProblem(path, "plant file");
  if (!unusable.empty()) {
    throw PlantError(unusable);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PlantError(path.string() +
                     ": the plant file cannot be read: " + std::generic_category().message(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParsePlant(text.str(), path.string());
}

}  // namespace mokta::sim
