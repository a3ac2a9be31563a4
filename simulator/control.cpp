// The control channel: command lines parsed, carried out on the engine and
// answered with one line each, from standard input or a Unix socket.
#include "mokta/sim/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "mokta/wire.h"

namespace mokta::sim {
namespace {

constexpr std::size_t kLongestLine = 4096;
constexpr int kPollMs = 100;  // how soon a channel's thread sees a stop

constexpr std::string_view kSummary =
    "get ID PNO | set ID PNO VALUE | format ID PNO CODE | off ID | on ID | "
    "faults KINDS RATE | faults off | aim ID[:PNO] KINDS RATE | aim clear [ID[:PNO]] | aims | "
    "jitter [ID] MS|MIN..MAX | jitter ID line | dump FILE | help | quit "
    "(ID in hex: 01, 0x8F; KINDS: bcc,nak,soh,eot,silence,drop,extra,order or all)";

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

[[noreturn]] void Refuse(const std::string& reason) {
  throw std::invalid_argument(reason);
}

// A whole word as a number in the base, or nullopt.
template <typename Number>
std::optional<Number> Whole(std::string_view word, int base = 10) {
  Number number{};
  std::from_chars_result result{};
  if constexpr (std::is_floating_point_v<Number>) {
    result = std::from_chars(word.data(), word.data() + word.size(), number);
  } else {
    result = std::from_chars(word.data(), word.data() + word.size(), number, base);
  }
  const auto [end, error] = result;
  if (word.empty() || error != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return number;
}

// An instrument id as the host's addresses write it, two hex digits ("01",
// "8F"), or with 0x.
int Id(std::string_view word) {
  std::string_view digits = word;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
  }
  const std::optional<int> id = digits.size() <= 2 ? Whole<int>(digits, 16) : std::nullopt;
  if (!id || *id < 0 || *id > wire::kHighestId) {
    Refuse("instrument id '" + std::string(word) + "' is not 00..8F (hex)");
  }
  return *id;
}

int Pno(std::string_view word) {
  const std::optional<int> pno = Whole<int>(word);
  if (!pno || *pno < 0 || *pno > wire::kParameterCount - 1) {
    Refuse("parameter number '" + std::string(word) + "' is not 0..127");
  }
  return *pno;
}

// Decimal, or hex with 0x.
int Value(std::string_view word) {
  const bool hex = word.starts_with("0x") || word.starts_with("0X");
  const std::optional<int> value = hex ? Whole<int>(word.substr(2), 16) : Whole<int>(word);
  if (!value || *value < 0 || *value > 65535) {
    Refuse("value '" + std::string(word) + "' is not 0..65535");
  }
  return *value;
}

double Rate(std::string_view word) {
  const std::optional<double> rate = Whole<double>(word);
  if (!rate || !(*rate >= 0.0 && *rate <= 1.0)) {  // NaN too
    Refuse("rate '" + std::string(word) + "' is not 0..1");
  }
  return *rate;
}

std::vector<FaultKind> Kinds(std::string_view word) {
  if (word == "all") {
    return {};
  }
  return ParseFaultKinds(word);  // throws std::invalid_argument naming the kind
}

// ID or ID:PNO
void Target(std::string_view word, Command& command) {
  const std::size_t colon = word.find(':');
  command.id = Id(word.substr(0, colon));
  if (colon != std::string_view::npos) {
    command.pno = Pno(word.substr(colon + 1));
  }
}

void Expect(const std::vector<std::string_view>& words, std::size_t count, std::string_view form) {
  if (words.size() != count) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on the
    // same message built with operator+.
    std::string message = "'";
    message.append(words[0]).append("' takes ").append(form);
    Refuse(message);
  }
}

std::string IdText(int id) {
  return wire::HexByte(static_cast<uint8_t>(id));
}

std::string Where(int id, int pno) {
  return IdText(id) + " " + std::to_string(pno);
}

std::string RateText(double rate) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", rate);
  return text.data();
}

bool WriteAll(int fd, const std::string& text, bool socket) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A client gone is no reason for a signal that would stop the line.
    const ssize_t n = socket ? ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL)
                             : ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One conversation on a channel: its lines as they come in, numbered from 1,
// each answered on out. A line too long is refused once its end has come.
class Session {
 public:
  Session(Control& control, int out, bool socket) : control_(control), out_(out), socket_(socket) {}

  // False when the answers can no longer be written.
  bool Feed(std::string_view bytes) {
    return std::ranges::all_of(bytes, [this](char c) { return Take(c); });
  }

 private:
  bool Take(char c) {
    if (c != '\n') {
      if (line_.size() < kLongestLine) {
        line_ += c;
      } else {
        overlong_ = true;
      }
      return true;
    }
    ++lineNumber_;
    const std::optional<std::string> answer =
        overlong_ ? std::optional<std::string>("error: line " + std::to_string(lineNumber_) +
                                               ": longer than 4096 bytes")
                  : control_.Execute(line_, lineNumber_);
    line_.clear();
    overlong_ = false;
    return !answer || WriteAll(out_, *answer + "\n", socket_);
  }

  Control& control_;
  int out_;
  bool socket_;
  std::string line_;
  bool overlong_ = false;
  int lineNumber_ = 0;
};

// Reads what is there on fd, waiting at most kPollMs: the bytes, an empty
// string when there is nothing yet, or nullopt at the end of the input.
std::optional<std::string> ReadSome(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, kPollMs) <= 0) {
    return std::string();
  }
  std::array<char, 1024> chunk{};
  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return std::string();
  }
  if (n <= 0) {
    return std::nullopt;
  }
  return std::string(chunk.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string_view CommandSummary() {
  return kSummary;
}

Command ParseCommand(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) {
    Refuse("no command");
  }
  const std::string_view verb = words[0];
  Command command;
  if (verb == "get" || verb == "set" || verb == "format") {
    const bool get = verb == "get";
    Expect(words, get ? 3 : 4, get ? "ID PNO" : verb == "set" ? "ID PNO VALUE" : "ID PNO CODE");
    command.verb = get             ? Command::Verb::Get
                   : verb == "set" ? Command::Verb::Set
                                   : Command::Verb::Format;
    command.id = Id(words[1]);
    command.pno = Pno(words[2]);
    if (verb == "set") {
      command.number = Value(words[3]);
    } else if (verb == "format") {
      const std::optional<int> code = Whole<int>(words[3]);
      if (!code || *code < 0 || *code >= wire::kFormatCodes) {
        Refuse("format code '" + std::string(words[3]) + "' is not 0..4");
      }
      command.number = *code;
    }
  } else if (verb == "off" || verb == "on") {
    Expect(words, 2, "ID");
    command.verb = verb == "off" ? Command::Verb::Off : Command::Verb::On;
    command.id = Id(words[1]);
  } else if (verb == "faults") {
    command.verb = Command::Verb::Faults;
    if (words.size() == 2 && words[1] == "off") {
      return command;  // rate 0
    }
    Expect(words, 3, "KINDS RATE, or off");
    command.kinds = Kinds(words[1]);
    command.rate = Rate(words[2]);
  } else if (verb == "aim") {
    if (words.size() >= 2 && words[1] == "clear") {
      if (words.size() > 3) {
        Refuse("'aim clear' takes nothing, or ID[:PNO]");
      }
      command.verb = Command::Verb::ClearAims;
      if (words.size() == 3) {
        command.verb = Command::Verb::Unaim;
        Target(words[2], command);
      }
      return command;
    }
    Expect(words, 4, "ID[:PNO] KINDS RATE, or clear [ID[:PNO]]");
    command.verb = Command::Verb::Aim;
    Target(words[1], command);
    command.kinds = Kinds(words[2]);
    command.rate = Rate(words[3]);
  } else if (verb == "aims") {
    Expect(words, 1, "nothing");
    command.verb = Command::Verb::Aims;
  } else if (verb == "jitter") {
    if (words.size() != 2 && words.size() != 3) {
      Refuse("'jitter' takes [ID] MS or [ID] MIN..MAX, or ID line");
    }
    command.verb = Command::Verb::Jitter;
    if (words.size() == 3) {
      command.id = Id(words[1]);
    }
    if (words.back() == "line") {
      if (!command.id) {
        Refuse("'jitter line' needs an instrument: jitter ID line");
      }
      return command;  // back to the line's
    }
    command.turnaround = ParseTurnaround(words.back());
  } else if (verb == "dump") {
    Expect(words, 2, "FILE");
    command.verb = Command::Verb::Dump;
    // A NUL would end the name the system sees early (a dump to "a<NUL>b"
    // would write a), and an answer that repeats it would lose its reason.
    const auto* const control = std::ranges::find_if(
        words[1], [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; });
    if (control != words[1].end()) {
      Refuse("file name holds the control character " +
             wire::HexByte(static_cast<uint8_t>(*control)));
    }
    command.file = std::string(words[1]);
  } else if (verb == "help" || verb == "quit") {
    Expect(words, 1, "nothing");
    command.verb = verb == "help" ? Command::Verb::Help : Command::Verb::Quit;
  } else {
    Refuse("unknown command '" + std::string(verb) + "' (help lists them)");
  }
  return command;
}

Control::Control(Engine& engine, std::function<void()> onQuit, std::function<Seconds()> now)
    : engine_(engine), onQuit_(std::move(onQuit)), now_(std::move(now)) {}

std::optional<std::string> Control::Execute(std::string_view line, int lineNumber) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos || line[first] == '#') {
    return std::nullopt;
  }
  const std::scoped_lock lock(mutex_);
  try {
    return Carry(ParseCommand(line));
  } catch (const std::exception& error) {
    return "error: line " + std::to_string(lineNumber) + ": " + error.what();
  }
}

std::string Control::Carry(const Command& c) {
  const auto noInstrument = [&c]() -> std::string {
    Refuse("no instrument " + IdText(*c.id) + " here");
  };
  const auto noParameter = [&c]() -> std::string {
    Refuse("instrument " + IdText(*c.id) + " has no parameter " + std::to_string(*c.pno));
  };
  switch (c.verb) {
    case Command::Verb::Get: {
      const std::optional<Parameter> parameter = engine_.Get(*c.id, *c.pno);
      if (!parameter) {
        return engine_.HasInstrument(*c.id) ? noParameter() : noInstrument();
      }
      return "ok " + Where(*c.id, *c.pno) + " = " + std::to_string(parameter->value) + " format " +
             std::to_string(parameter->formatCode);
    }
    case Command::Verb::Set:
      if (!engine_.Set(*c.id, *c.pno, static_cast<uint16_t>(c.number))) {
        return engine_.HasInstrument(*c.id) ? noParameter() : noInstrument();
      }
      return "ok " + Where(*c.id, *c.pno) + " = " + std::to_string(c.number);
    case Command::Verb::Format:
      if (!engine_.SetFormatCode(*c.id, *c.pno, c.number)) {
        return engine_.HasInstrument(*c.id) ? noParameter() : noInstrument();
      }
      return "ok " + Where(*c.id, *c.pno) + " format " + std::to_string(c.number);
    case Command::Verb::Off:
    case Command::Verb::On: {
      const bool online = c.verb == Command::Verb::On;
      if (!engine_.SetOnline(*c.id, online)) {
        return noInstrument();
      }
      return "ok " + IdText(*c.id) + (online ? " on" : " off") + " the line";
    }
    case Command::Verb::Faults:
      engine_.SetFaultRate(c.rate, c.kinds);
      return c.rate > 0.0 ? "ok faults " + FormatKinds(c.kinds) + " " + RateText(c.rate)
                          : "ok faults off";
    case Command::Verb::Aim: {
      const AimedFault aim{*c.id, c.pno, c.rate, c.kinds};
      if (!engine_.Aim(aim)) {
        return engine_.HasInstrument(*c.id) ? noParameter() : noInstrument();
      }
      return "ok aim " + FormatAim(aim);
    }
    case Command::Verb::Unaim: {
      const std::string target =
          IdText(*c.id) + (c.pno ? ":" + std::to_string(*c.pno) : std::string());
      if (!engine_.Unaim(*c.id, c.pno)) {
        Refuse("no aim at " + target);
      }
      return "ok aim at " + target + " cleared";
    }
    case Command::Verb::ClearAims:
      engine_.ClearAims();
      return "ok aims cleared";
    case Command::Verb::Aims: {
      std::string text;
      for (const AimedFault& aim : engine_.Aims()) {
        text += (text.empty() ? "" : "; ") + FormatAim(aim);
      }
      return "ok aims " + (text.empty() ? std::string("none") : text);
    }
    case Command::Verb::Jitter:
      if (!c.id) {
        engine_.SetLineTurnaround(*c.turnaround);
        return "ok jitter " + FormatTurnaround(*c.turnaround);
      }
      if (!engine_.SetTurnaround(*c.id, c.turnaround)) {
        return noInstrument();
      }
      return "ok jitter " + IdText(*c.id) + " " +
             (c.turnaround ? FormatTurnaround(*c.turnaround) : std::string("line"));
    case Command::Verb::Dump: {
      const Plant plant = engine_.Dump(now_ ? now_() : Seconds{});
      try {
        SavePlant(plant, c.file);
      } catch (const PlantError& error) {
        Refuse(error.what());
      }
      return "ok dumped " + std::to_string(plant.instruments.size()) + " instruments to " + c.file;
    }
    case Command::Verb::Help:
      return "ok " + std::string(kSummary);
    case Command::Verb::Quit:
      if (onQuit_) {
        onQuit_();
      }
      return "ok quitting";
  }
  return "ok";
}

void ServeStream(Control& control, int in, int out, const std::stop_token& stop) {
  Session session(control, out, false);
  while (!stop.stop_requested()) {
    const std::optional<std::string> bytes = ReadSome(in);
    if (!bytes || !session.Feed(*bytes)) {
      return;
    }
  }
}

ControlSocket::ControlSocket(std::filesystem::path path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path_.string();
  if (name.empty() || name.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("control socket path '" + name + "' is empty or longer than " +
                             std::to_string(sizeof(address.sun_path) - 1) + " bytes");
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path_, error);
  if (std::filesystem::is_socket(status)) {
    std::filesystem::remove(path_, error);  // left by an earlier run
  } else if (std::filesystem::exists(status)) {
    throw std::runtime_error("cannot make the control socket " + name +
                             ": something that is not a socket is there, and it stays");
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0) {
    const int cause = errno;
    if (listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
    throw std::runtime_error("cannot make the control socket " + name + ": " +
                             std::generic_category().message(cause));
  }
}

ControlSocket::~ControlSocket() {
  if (listener_ >= 0) {
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

void ControlSocket::Serve(Control& control, const std::stop_token& stop) {
  int client = -1;
  // On the heap: GCC 12 at -O3 takes an empty std::optional<Session>'s
  // strings for uninitialised (-Wmaybe-uninitialized).
  std::unique_ptr<Session> session;
  const auto hangUp = [&] {
    if (client >= 0) {
      ::close(client);
    }
    client = -1;
    session.reset();
  };
  while (!stop.stop_requested()) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, client >= 0 ? 0 : kPollMs) > 0) {
      const int fresh = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fresh >= 0) {
        hangUp();  // the new client takes the old one's place
        client = fresh;
        session = std::make_unique<Session>(control, client, true);
      }
    }
    if (client < 0) {
      continue;
    }
    const std::optional<std::string> bytes = ReadSome(client);
    if (!bytes || !session->Feed(*bytes)) {
      hangUp();
    }
  }
  hangUp();
}

}  // namespace mokta::sim
