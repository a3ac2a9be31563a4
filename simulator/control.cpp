// The control channel: command lines parsed, carried out on the engine and
// answered with one line each, from standard input or a Unix socket. One
// table of commands gives help its summary, the parser its forms and each
// command its handlers.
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

// After the commands in help's answer.
constexpr std::string_view kSummaryNotes =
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

// What a command acts on: the engine, and the program's hooks for quit and
// for the engine's time.
struct Effects {
  Engine& engine;
  const std::function<void()>& onQuit;
  const std::function<Seconds()>& now;
};

using Parser = Command (*)(const std::vector<std::string_view>& words);
using Carrier = std::string (*)(const Command& command, const Effects& effects);

// One form of a command: how help writes it, how it is read and what carries
// it out. The forms of one command sit together and share its parser and
// carrier; help lists them in this order.
struct Row {
  CommandForm form;
  Parser parse;
  Carrier carry;
};

// "'aim' takes ID[:PNO] KINDS RATE, or clear [ID[:PNO]]": the forms of the
// command in the table below.
std::string Takes(std::string_view name);

void Expect(const std::vector<std::string_view>& words, std::size_t count) {
  if (words.size() != count) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on the
    // same message built with operator+.
    std::string message = "'";
    message.append(words[0]).append("' takes ").append(Takes(words[0]));
    Refuse(message);
  }
}

// get ID PNO, set ID PNO VALUE, format ID PNO CODE
template <Command::Verb kVerb>
Command ParseParameter(const std::vector<std::string_view>& words) {
  Expect(words, kVerb == Command::Verb::Get ? 3 : 4);
  Command command;
  command.verb = kVerb;
  command.id = Id(words[1]);
  command.pno = Pno(words[2]);
  if constexpr (kVerb == Command::Verb::Set) {
    command.number = Value(words[3]);
  } else if constexpr (kVerb == Command::Verb::Format) {
    const std::optional<int> code = Whole<int>(words[3]);
    if (!code || *code < 0 || *code >= wire::kFormatCodes) {
      Refuse("format code '" + std::string(words[3]) + "' is not 0..4");
    }
    command.number = *code;
  }
  return command;
}

// off ID, on ID
template <Command::Verb kVerb>
Command ParseInstrument(const std::vector<std::string_view>& words) {
  Expect(words, 2);
  Command command;
  command.verb = kVerb;
  command.id = Id(words[1]);
  return command;
}

// aims, help, quit
template <Command::Verb kVerb>
Command ParseBare(const std::vector<std::string_view>& words) {
  Expect(words, 1);
  Command command;
  command.verb = kVerb;
  return command;
}

Command ParseFaults(const std::vector<std::string_view>& words) {
  Command command;
  command.verb = Command::Verb::Faults;
  if (words.size() == 2 && words[1] == "off") {
    return command;  // rate 0
  }
  Expect(words, 3);
  command.kinds = Kinds(words[1]);
  command.rate = Rate(words[2]);
  return command;
}

Command ParseAim(const std::vector<std::string_view>& words) {
  Command command;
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
  Expect(words, 4);
  command.verb = Command::Verb::Aim;
  Target(words[1], command);
  command.kinds = Kinds(words[2]);
  command.rate = Rate(words[3]);
  return command;
}

Command ParseJitter(const std::vector<std::string_view>& words) {
  if (words.size() != 2 && words.size() != 3) {
    Refuse("'jitter' takes [ID] MS or [ID] MIN..MAX, or ID line");
  }
  Command command;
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
  return command;
}

Command ParseDump(const std::vector<std::string_view>& words) {
  Expect(words, 2);
  Command command;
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
  return command;
}

[[noreturn]] void NoInstrument(const Command& c) {
  Refuse("no instrument " + IdText(*c.id) + " here");
}

// The command's instrument, or its parameter, is not in the plant.
[[noreturn]] void NoTarget(const Engine& engine, const Command& c) {
  if (!engine.HasInstrument(*c.id)) {
    NoInstrument(c);
  }
  Refuse("instrument " + IdText(*c.id) + " has no parameter " + std::to_string(*c.pno));
}

std::string CarryGet(const Command& c, const Effects& e) {
  const std::optional<Parameter> parameter = e.engine.Get(*c.id, *c.pno);
  if (!parameter) {
    NoTarget(e.engine, c);
  }
  return "ok " + Where(*c.id, *c.pno) + " = " + std::to_string(parameter->value) + " format " +
         std::to_string(parameter->formatCode);
}

std::string CarrySet(const Command& c, const Effects& e) {
  if (!e.engine.Set(*c.id, *c.pno, static_cast<uint16_t>(c.number))) {
    NoTarget(e.engine, c);
  }
  return "ok " + Where(*c.id, *c.pno) + " = " + std::to_string(c.number);
}

std::string CarryFormat(const Command& c, const Effects& e) {
  if (!e.engine.SetFormatCode(*c.id, *c.pno, c.number)) {
    NoTarget(e.engine, c);
  }
  return "ok " + Where(*c.id, *c.pno) + " format " + std::to_string(c.number);
}

std::string CarryOnline(const Command& c, const Effects& e) {
  const bool online = c.verb == Command::Verb::On;
  if (!e.engine.SetOnline(*c.id, online)) {
    NoInstrument(c);
  }
  return "ok " + IdText(*c.id) + (online ? " on" : " off") + " the line";
}

std::string CarryFaults(const Command& c, const Effects& e) {
  e.engine.SetFaultRate(c.rate, c.kinds);
  return c.rate > 0.0 ? "ok faults " + FormatKinds(c.kinds) + " " + RateText(c.rate)
                      : "ok faults off";
}

std::string CarryAim(const Command& c, const Effects& e) {
  if (c.verb == Command::Verb::ClearAims) {
    e.engine.ClearAims();
    return "ok aims cleared";
  }
  if (c.verb == Command::Verb::Unaim) {
    // Built by appending, as in Expect (-Wrestrict).
    std::string target = IdText(*c.id);
    if (c.pno) {
      target.append(":").append(std::to_string(*c.pno));
    }
    if (!e.engine.Unaim(*c.id, c.pno)) {
      Refuse("no aim at " + target);
    }
    return "ok aim at " + target + " cleared";
  }
  const AimedFault aim{*c.id, c.pno, c.rate, c.kinds};
  if (!e.engine.Aim(aim)) {
    NoTarget(e.engine, c);
  }
  return "ok aim " + FormatAim(aim);
}

std::string CarryAims(const Command& /*c*/, const Effects& e) {
  std::string text;
  for (const AimedFault& aim : e.engine.Aims()) {
    text += (text.empty() ? "" : "; ") + FormatAim(aim);
  }
  return "ok aims " + (text.empty() ? std::string("none") : text);
}

std::string CarryJitter(const Command& c, const Effects& e) {
  if (!c.id) {
    e.engine.SetLineTurnaround(*c.turnaround);
    return "ok jitter " + FormatTurnaround(*c.turnaround);
  }
  if (!e.engine.SetTurnaround(*c.id, c.turnaround)) {
    NoInstrument(c);
  }
  return "ok jitter " + IdText(*c.id) + " " +
         (c.turnaround ? FormatTurnaround(*c.turnaround) : std::string("line"));
}

std::string CarryDump(const Command& c, const Effects& e) {
  const Plant plant = e.engine.Dump(e.now ? e.now() : Seconds{});
  try {
    SavePlant(plant, c.file);
  } catch (const PlantError& error) {
    Refuse(error.what());
  }
  return "ok dumped " + std::to_string(plant.instruments.size()) + " instruments to " + c.file;
}

std::string CarryHelp(const Command& /*c*/, const Effects& /*e*/) {
  return "ok " + std::string(CommandSummary());
}

std::string CarryQuit(const Command& /*c*/, const Effects& e) {
  if (e.onQuit) {
    e.onQuit();
  }
  return "ok quitting";
}

using Verb = Command::Verb;

// The commands. docs/simulator.md lists the same forms (a test holds the
// two together).
constexpr std::array kRows{
    Row{{"get", "ID PNO", "the stored value and format code"}, ParseParameter<Verb::Get>, CarryGet},
    Row{{"set", "ID PNO VALUE", "stores a value (read-only parameters too)"},
        ParseParameter<Verb::Set>,
        CarrySet},
    Row{{"format", "ID PNO CODE", "stores a format code 0..4"},
        ParseParameter<Verb::Format>,
        CarryFormat},
    Row{{"off", "ID", "takes the instrument off the line: it answers nothing"},
        ParseInstrument<Verb::Off>,
        CarryOnline},
    Row{{"on", "ID", "puts the instrument back on the line"},
        ParseInstrument<Verb::On>,
        CarryOnline},
    Row{{"faults", "KINDS RATE", "the line's fault rate and kinds, as --fault-rate and --faults"},
        ParseFaults,
        CarryFaults},
    Row{{"faults", "off", "no faults drawn by rate (the script and the aims stay)"},
        ParseFaults,
        CarryFaults},
    Row{{"aim", "ID[:PNO] KINDS RATE", "aims faults as --aim does, in place of one at the target"},
        ParseAim,
        CarryAim},
    Row{{"aim", "clear [ID[:PNO]]", "takes back the aim at the target, or every aim"},
        ParseAim,
        CarryAim},
    Row{{"aims", "", "the aims in force"}, ParseBare<Verb::Aims>, CarryAims},
    Row{{"jitter", "[ID] MS|MIN..MAX", "the line's turnaround, or an instrument's own"},
        ParseJitter,
        CarryJitter},
    Row{{"jitter", "ID line", "the instrument takes the line's turnaround again"},
        ParseJitter,
        CarryJitter},
    Row{{"dump", "FILE", "writes the plant as a plant file"}, ParseDump, CarryDump},
    Row{{"help", "", "the commands on one line"}, ParseBare<Verb::Help>, CarryHelp},
    Row{{"quit", "", "stops the simulator as SIGINT does"}, ParseBare<Verb::Quit>, CarryQuit},
};

std::string Takes(std::string_view name) {
  std::string forms;
  for (const Row& row : kRows) {
    if (row.form.name == name) {
      forms.append(forms.empty() ? "" : ", or ")
          .append(row.form.syntax.empty() ? "nothing" : row.form.syntax);
    }
  }
  return forms;
}

// The row of the line's command (the first of its forms).
const Row& RowFor(const std::vector<std::string_view>& words) {
  if (words.empty()) {
    Refuse("no command");
  }
  const auto* const row =
      std::ranges::find(kRows, words[0], [](const Row& r) { return r.form.name; });
  if (row == kRows.end()) {
    Refuse("unknown command '" + std::string(words[0]) + "' (help lists them)");
  }
  return *row;
}

std::string Summary() {
  std::string text;
  for (const Row& row : kRows) {
    text.append(text.empty() ? "" : " | ").append(row.form.name);
    if (!row.form.syntax.empty()) {
      text.append(" ").append(row.form.syntax);
    }
  }
  return text.append(" ").append(kSummaryNotes);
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
  static const std::string summary = Summary();
  return summary;
}

std::vector<CommandForm> CommandForms() {
  std::vector<CommandForm> forms;
  forms.reserve(kRows.size());
  for (const Row& row : kRows) {
    forms.push_back(row.form);
  }
  return forms;
}

Command ParseCommand(std::string_view line) {
  const std::vector<std::string_view> words = Words(line);
  return RowFor(words).parse(words);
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
    const std::vector<std::string_view> words = Words(line);
    const Row& row = RowFor(words);
    return row.carry(row.parse(words), Effects{engine_, onQuit_, now_});
  } catch (const std::exception& error) {
    return "error: line " + std::to_string(lineNumber) + ": " + error.what();
  }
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
