// Frames out of a wire trace file, the driver's or the simulator's, for
// mokta decode --trace and mokta-sim --replay.
#include "mokta/trace_frames.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mokta/wire.h"

namespace mokta {
namespace {

// Events of the driver's trace that carry no frame bytes.
const std::set<std::string, std::less<>>& OtherDriverEvents() {
  static const std::set<std::string, std::less<>> kEvents{
      "open",    "open-failed", "close",    "tx-failed", "sent", "rts-on",
      "rts-off", "modem-line",  "break-on", "break-off", "purge"};
  return kEvents;
}

bool IsSeconds(std::string_view text) {
  const auto point = text.find('.');
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  };
  return point == std::string_view::npos
             ? digits(text)
             : digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

bool IsHandle(std::string_view text) {
  return text.size() > 1 && text[0] == 'h' && IsSeconds(text.substr(1)) &&
         text.find('.') == std::string_view::npos;
}

// Bytes as the traces write them: pairs of hex digits apart.
bool ReadBytes(const std::string& text, std::vector<uint8_t>& bytes, std::string* problem) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const auto parsed = word.size() == 2 ? wire::ParseHex(word) : std::nullopt;
    if (!parsed || parsed->size() != 1) {
      *problem = "'" + word + "' is not a byte in hexadecimal (two digits, such as 0A)";
      return false;
    }
    bytes.push_back(parsed->front());
  }
  if (bytes.empty()) {
    *problem = "no bytes after tx or rx";
    return false;
  }
  return true;
}

// The bytes of one port and direction that have not yet been cut into
// frames, with the time and the line of each.
struct Pending {
  std::string direction;
  std::vector<uint8_t> bytes;
  std::vector<double> seconds;
  std::vector<int> lines;
};

void Flush(const std::string& port, Pending& pending, std::vector<TracedFrame>& frames) {
  std::size_t offset = 0;
  for (auto& frame : wire::SplitFrames(pending.bytes)) {
    const std::size_t at = std::min(offset, pending.bytes.size() - 1);
    offset += frame.size();
    frames.push_back(
        {pending.seconds[at], port, pending.direction, std::move(frame), pending.lines[at]});
  }
  pending = Pending{};
}

}  // namespace

bool ReadTraceFrames(std::istream& in, std::vector<TracedFrame>& frames, int* badLine,
                     std::string* problem) {
  std::map<std::string, Pending> pending;  // by port
  std::string text;
  int number = 0;
  const auto fail = [&](std::string why) {
    *badLine = number;
    *problem = std::move(why);
    return false;
  };
  while (std::getline(in, text)) {
    ++number;
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    std::istringstream words(text);
    std::string time;
    if (!(words >> time) || time[0] == '#') {
      continue;  // blank, or a comment
    }
    if (!IsSeconds(time)) {
      return fail("'" + time + "' is not a time in seconds (such as 1234.567890)");
    }
    std::string second;
    if (!(words >> second)) {
      return fail("a time and nothing after it");
    }
    std::string port;
    std::string direction;
    std::string rest;
    if (second == "rx" || second == "tx") {
      // The simulator's: the bytes, two spaces, then what they mean.
      direction = second;
      std::getline(words, rest);
      rest.erase(0, rest.find_first_not_of(' '));
      if (rest.starts_with("(nothing)")) {
        continue;
      }
      rest = rest.substr(0, rest.find("  "));
    } else if (IsHandle(second)) {
      port = second;
      if (!(words >> direction)) {
        return fail("no event after the port handle " + second);
      }
      std::getline(words, rest);
      if (direction != "rx" && direction != "tx") {
        if (!OtherDriverEvents().contains(direction)) {
          return fail("'" + direction + "' is no event of the wire trace");
        }
        if (direction == "open" || direction == "close") {
          // A handle's bytes end with its port; a new port starts afresh.
          if (!pending[port].bytes.empty()) {
            Flush(port, pending[port], frames);
          }
        }
        continue;
      }
    } else {
      return fail("'" + second + "' is neither a port handle (h3) nor a direction (rx, tx)");
    }
    std::vector<uint8_t> bytes;
    std::string why;
    if (!ReadBytes(rest, bytes, &why)) {
      return fail(why);
    }
    Pending& waiting = pending[port];
    if (!waiting.bytes.empty() && waiting.direction != direction) {
      Flush(port, waiting, frames);
    }
    waiting.direction = direction;
    const double seconds = std::strtod(time.c_str(), nullptr);
    for (const uint8_t byte : bytes) {
      waiting.bytes.push_back(byte);
      waiting.seconds.push_back(seconds);
      waiting.lines.push_back(number);
    }
  }
  for (auto& [port, waiting] : pending) {
    if (!waiting.bytes.empty()) {
      Flush(port, waiting, frames);
    }
  }
  // In the order of the trace: a port's frames are cut when its direction
  // turns, after frames of other ports that came later.
  std::stable_sort(frames.begin(), frames.end(),
                   [](const TracedFrame& a, const TracedFrame& b) { return a.line < b.line; });
  return true;
}

}  // namespace mokta
