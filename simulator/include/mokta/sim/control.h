// The simulator's control channel: one command a line, each answered with one
// line, that change the plant, the faults and the timing while the line is
// served. docs/simulator.md lists the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mokta/sim/engine.h"
#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"

namespace mokta::sim {

struct Command {
  enum class Verb {
    Get,        // get ID PNO
    Set,        // set ID PNO VALUE
    Format,     // format ID PNO CODE
    Off,        // off ID
    On,         // on ID
    Faults,     // faults KINDS RATE | faults off
    Aim,        // aim ID[:PNO] KINDS RATE
    Unaim,      // aim clear ID[:PNO]
    ClearAims,  // aim clear
    Aims,       // aims
    Jitter,     // jitter [ID] MS | MIN..MAX, jitter ID line
    Dump,       // dump FILE
    Help,       // help
    Quit,       // quit
  };
  Verb verb = Verb::Help;
  std::optional<int> id;
  std::optional<int> pno;
  int number = 0;  // the value of set, the code of format
  double rate = 0.0;
  std::vector<FaultKind> kinds;          // all kinds when empty
  std::optional<Turnaround> turnaround;  // jitter; none for "jitter ID line"
  std::string file;
};

// One line of the channel; throws std::invalid_argument with the reason for
// a line that is not a command (blank lines and # comments are not given here).
Command ParseCommand(std::string_view line);

// The one-line summary of the commands that help answers with.
std::string_view CommandSummary();

// One form of a control command, as help and docs/simulator.md write it.
struct CommandForm {
  std::string_view name;         // the first word: "aim"
  std::string_view syntax;       // the words after it: "ID[:PNO] KINDS RATE"; empty for none
  std::string_view description;  // what it does, in one line
};

// Every form the control channel takes, in help's order.
std::vector<CommandForm> CommandForms();

// Carries out commands on an engine. Safe to use from several threads: one
// command at a time.
class Control {
 public:
  // onQuit is called (on the channel's thread) when a quit command comes;
  // now gives the engine's time for a dump (Simulator::Elapsed).
  explicit Control(Engine& engine, std::function<void()> onQuit = {},
                   std::function<Seconds()> now = {});

  // The answer to one line of a channel, without its newline: "ok ..." or
  // "error: line N: reason", N the line's number in its channel from 1.
  // Blank lines and lines starting with # get no answer (nullopt).
  std::optional<std::string> Execute(std::string_view line, int lineNumber);

 private:
  std::mutex mutex_;
  Engine& engine_;
  std::function<void()> onQuit_;
  std::function<Seconds()> now_;
};

// Reads lines from the descriptor in and writes each answer to out until the
// input ends or stop is requested. A line longer than 4096 bytes is refused
// whole.
void ServeStream(Control& control, int in, int out, const std::stop_token& stop);

// A Unix domain socket for the control channel. One client at a time: a new
// one takes the place of the one before (which is closed).
class ControlSocket {
 public:
  // Binds and listens at path; a socket left there by an earlier run is
  // replaced, anything else there is left alone and refused. Throws
  // std::runtime_error saying why.
  explicit ControlSocket(std::filesystem::path path);
  ~ControlSocket();  // closes and removes the socket
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  ControlSocket(ControlSocket&&) = delete;
  ControlSocket& operator=(ControlSocket&&) = delete;

  // Serves clients until stop is requested.
  void Serve(Control& control, const std::stop_token& stop);

 private:
  std::filesystem::path path_;
  int listener_ = -1;
};

}  // namespace mokta::sim
