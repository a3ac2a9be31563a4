// Plants: the built-in one, the example file, and plant files with mistakes,
// each refused with the file, the line and the problem.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "mokta/sim/engine.h"
#include "mokta/sim/plant.h"

namespace mokta::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// Returns the PlantError message, or "(loaded)" if the text parsed. Any other exception goes
// through to the test. Passing "plant.toml" as the name makes every message start with it.
std::string LoadError(const std::string& text) {
  try {
    ParsePlant(text, "plant.toml");
  } catch (const PlantError& error) {
    return error.what();
  }
  return "(loaded)";
}

TEST(SimPlant, TheDefaultPlantHasTwoZonesWithLiveProcessValues) {
  const Plant plant = DefaultPlant();
  ASSERT_EQ(plant.instruments.size(), 2U);
  EXPECT_EQ(plant.instruments[0].id, 0x01);
  EXPECT_EQ(plant.instruments[1].id, 0x02);
  // The built-in plant passes the same check a loaded file goes through.
  EXPECT_NO_THROW(CheckPlant(plant));
  Engine engine(plant);
  for (const int id : {0x01, 0x02}) {
    SCOPED_TRACE(id);
    // The process value starts below its setpoint and climbs towards it.
    const uint16_t early = engine.LiveValue(id, 0, Seconds(1.0)).value_or(0);
    const uint16_t late = engine.LiveValue(id, 0, Seconds(600.0)).value_or(0);
    const uint16_t setpoint = engine.Get(id, 1)->value;
    // At 1 s the value must still be more than 10 below the setpoint; after 600 s it must be
    // within 3 of it.
    EXPECT_LT(early + 10, setpoint);
    EXPECT_NEAR(late, setpoint, 3);
    // Parameter 0, the process value, is read-only, while the setpoint (parameter 1) can be
    // written.
    EXPECT_TRUE(engine.Get(id, 0)->readOnly);
    EXPECT_FALSE(engine.Get(id, 1)->readOnly);
  }
}

TEST(SimPlant, TheExampleFileLoads) {
  // Reads the file at the path given by MOKTA_EXAMPLE_PLANT.
  const Plant plant = LoadPlant(MOKTA_EXAMPLE_PLANT);
  ASSERT_EQ(plant.instruments.size(), 2U);
  const Instrument& zone = plant.instruments[0];
  EXPECT_EQ(zone.id, 0x01);
  EXPECT_EQ(zone.name, "zone 1");
  EXPECT_EQ(zone.parameters.at(1).value, 300);
  ASSERT_TRUE(zone.parameters.at(0).drift.has_value());
  EXPECT_THAT(zone.parameters.at(0).drift->follow, Optional(1));
  EXPECT_EQ(plant.instruments[1].id, 0x12);
  // 65535 is the largest value a parameter can hold.
  EXPECT_EQ(plant.instruments[1].parameters.at(1).value, 65535);
}

TEST(SimPlant, AFileWithEveryFormOfParameter) {
  // A bare integer gives only the value. An inline table can add format, read_only and a drift,
  // either a wave or a follower with a lag. Id 0x8F and parameter 127 are the top of their ranges.
  const Plant plant = ParsePlant(R"(
[[instrument]]
id = 0x8F
[instrument.parameters]
0 = 250
1 = { value = 1200, format = 4 }
2 = { value = 300, read_only = true }
3 = { value = 200, drift = { amplitude = 5, period = 20.0 } }
127 = { value = 20, drift = { follow = 1, lag = 30 } }
)",
                                 "plant.toml");
  ASSERT_EQ(plant.instruments.size(), 1U);
  const auto& p = plant.instruments[0].parameters;
  EXPECT_EQ(plant.instruments[0].id, 0x8F);
  EXPECT_EQ(p.at(0).value, 250);
  // A bare value gets format code 0 and is writable.
  EXPECT_EQ(p.at(0).formatCode, 0);
  EXPECT_FALSE(p.at(0).readOnly);
  EXPECT_EQ(p.at(1).formatCode, 4);
  EXPECT_TRUE(p.at(2).readOnly);
  EXPECT_DOUBLE_EQ(p.at(3).drift->amplitude, 5.0);
  EXPECT_DOUBLE_EQ(p.at(3).drift->period, 20.0);
  EXPECT_DOUBLE_EQ(p.at(127).drift->lag, 30.0);
}

TEST(SimPlant, MistakesAreNamedWithTheirLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::string head = "[[instrument]]\nid = 1\n[instrument.parameters]\n";
  const std::array cases{
      Case{"unknown top key", "colour = 1\n", "plant.toml:1: unknown key 'colour'"},
      Case{"unknown instrument key", "[[instrument]]\nid = 1\nmodel = 'x'\n",
           "plant.toml:3: unknown key 'model'"},
      // Ids as the file writes them, in hex.
      Case{"id too big", "[[instrument]]\nid = 0x90\n",
           "plant.toml:2: 'id' 0x90 outside 0x00..0x8F"},
      Case{"id in decimal, too big", "[[instrument]]\nid = 200\n",
           "plant.toml:2: 'id' 0xC8 outside 0x00..0x8F"},
      Case{"id a string", "[[instrument]]\nid = '0A'\n", "plant.toml:2: 'id' must be an integer"},
      Case{"no id", "[[instrument]]\nname = 'x'\n", "plant.toml:1: instrument without 'id'"},
      Case{"same address byte", "[[instrument]]\nid = 0x05\n[[instrument]]\nid = 0x85\n",
           "plant.toml:4: instrument id 0x85 shares its address byte 85 with instrument id 0x05 "
           "(line 2)"},
      Case{"pno 128", head + "128 = 1\n", "plant.toml:4: parameter number '128' outside 0..127"},
      Case{"pno not a number", head + "x = 1\n", "plant.toml:4: parameter number 'x'"},
      Case{"pno twice", head + "1 = 1\n2 = 2\n01 = 3\n",
           "plant.toml:6: parameter 1 given twice, as '01' and as '1' on line 4"},
      Case{"value too big", head + "0 = 65536\n", "plant.toml:4: 'parameter 0 value' 65536"},
      Case{"negative value", head + "0 = { value = -1 }\n", "plant.toml:4:"},
      Case{"format 5", head + "0 = { value = 1, format = 5 }\n",
           "plant.toml:4: 'parameter 0 format' 5 outside 0..4"},
      Case{"no value", head + "0 = { format = 1 }\n", "plant.toml:4: parameter 0 without 'value'"},
      Case{"unknown parameter key", head + "0 = { value = 1, unit = 'C' }\n",
           "plant.toml:4: unknown key 'unit'"},
      Case{"read_only not a flag", head + "0 = { value = 1, read_only = 1 }\n",
           "'read_only' must be true or false"},
      Case{"value a string", head + "0 = '12'\n", "plant.toml:4: parameter 0 must be a value"},
      Case{"unknown drift key", head + "0 = { value = 1, drift = { speed = 1 } }\n",
           "unknown key 'speed' in a drift"},
      Case{"negative period", head + "0 = { value = 1, drift = { period = -1, amplitude = 1 } }\n",
           "'period' must not be negative"},
      Case{"wave without a period", head + "0 = { value = 1, drift = { amplitude = 5 } }\n",
           "plant.toml:4: parameter 0 drift: 'amplitude' and 'period' go together"},
      Case{"wave without an amplitude", head + "0 = { value = 1, drift = { period = 5 } }\n",
           "plant.toml:4: parameter 0 drift: 'amplitude' and 'period' go together"},
      Case{"lag without follow", head + "0 = { value = 1, drift = { lag = 5 } }\n",
           "plant.toml:4: parameter 0 drift: 'lag' needs 'follow'"},
      Case{"follows nothing", head + "0 = { value = 1, drift = { follow = 9 } }\n",
           "plant.toml:4: parameter 0 follows parameter 9, which the instrument does not have"},
      Case{"turnaround a word", "[[instrument]]\nid = 1\nturnaround = 'slow'\n",
           "plant.toml:3: 'turnaround': 'slow' is not milliseconds"},
      Case{"turnaround backwards", "[[instrument]]\nid = 1\nturnaround = '8..2'\n",
           "plant.toml:3: 'turnaround': range 8..2 runs backwards"},
      Case{"turnaround too long", "[[instrument]]\nid = 1\nturnaround = 20000\n",
           "plant.toml:3: 'turnaround': 20000 ms outside 0..10000"},
      Case{"turnaround negative", "[[instrument]]\nid = 1\nturnaround = -1\n",
           "plant.toml:3: 'turnaround': -1 ms outside 0..10000"},
      Case{"turnaround a table", "[[instrument]]\nid = 1\nturnaround = { low = 1 }\n",
           "plant.toml:3: 'turnaround' must be milliseconds"},
      Case{"online not a flag", "[[instrument]]\nid = 1\nonline = 'no'\n",
           "plant.toml:3: 'online' must be true or false"},
      Case{"bad TOML", "[[instrument]\n", "plant.toml:1:"},
      Case{"empty", "", "no [[instrument]]"},
  };
  // The expected messages are substrings, so a case can give only the file and line.
  for (const Case& c : cases) {
    EXPECT_THAT(LoadError(c.text), HasSubstr(c.message)) << c.what;
  }
}

TEST(SimPlant, AFileThatCannotBeReadIsNamedWithTheReason) {
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // The temporary directory exists and is a folder, so it takes the folder branch.
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::array cases{
      Case{"/nonexistent/plant.toml", "/nonexistent/plant.toml: the plant file does not exist"},
      Case{folder, folder.string() + ": a folder, not a plant file"},
  };
  for (const Case& c : cases) {
    try {
      LoadPlant(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const PlantError& error) {
      // These messages are compared in full, and each starts with the path given.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// Plants built in memory go through the same checks. An id of 0x81 shares its address byte with
// instrument 0x01.
TEST(SimPlant, CheckRefusesWhatAFileCouldNotSay) {
  Plant plant = DefaultPlant();
  plant.instruments[1].id = 0x81;
  EXPECT_THROW(CheckPlant(plant), PlantError);
  plant = DefaultPlant();
  plant.instruments[1].id = 0x9A;
  try {
    CheckPlant(plant);
    ADD_FAILURE() << "id 0x9A passed";
  } catch (const PlantError& error) {
    EXPECT_STREQ(error.what(), "instrument id 0x9A outside 0x00..0x8F");
  }
  plant = DefaultPlant();
  plant.instruments[0].parameters[3].formatCode = 5;
  EXPECT_THROW(CheckPlant(plant), PlantError);
  plant = DefaultPlant();
  // Parameter 200 is beyond 127. The Engine constructor refuses it with a PlantError, so an engine
  // never runs on an unchecked plant.
  plant.instruments[0].parameters[200] = Parameter{};
  EXPECT_THROW(Engine{plant}, PlantError);
}

}  // namespace
}  // namespace mokta::sim
