// A command of the tool as the command line sees it: the options of its
// subcommand, bound to the command's own fields, and what it runs. Commands()
// is the one table of them; a new command is a file of its own and a line
// there.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_loader.h"
#include "core/output.h"

namespace mokta {

class WireTrace;

// What every command runs with: the tool's own options and what main set up.
struct Invocation {
  const DriverLibrary* driver = nullptr;  // null for a command that needs none
  OutputFormat format = OutputFormat::kTable;
  std::string traceFile;       // --trace: decode reads it
  WireTrace* trace = nullptr;  // the wire trace of a command that talks
  const std::atomic<bool>* stop = nullptr;
};

class Command {
 public:
  Command() = default;
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  Command(Command&&) = delete;
  Command& operator=(Command&&) = delete;

  // Adds the subcommand's options; called once, before the parse.
  virtual void Define(CLI::App& subcommand) = 0;
  // After a parse that chose this command: settles what the parse alone
  // cannot (an option given or left out).
  virtual void Parsed(const CLI::App& /*subcommand*/) {}
  // Whether the driver must be loaded for it, and whether it talks to
  // instruments (and so needs the wire trace and Ctrl-C handling).
  [[nodiscard]] virtual bool NeedsDriver() const { return true; }
  [[nodiscard]] virtual bool Talks() const { return true; }
  // The tool's exit code.
  virtual int Run(const Invocation& invocation) = 0;
};

struct CommandEntry {
  const char* name;
  const char* description;  // "": left out of the help
  std::unique_ptr<Command> (*make)();
};

// Every command of this build, in the order of the help.
const std::vector<CommandEntry>& Commands();

// The commands' makers, one per file.
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeCheckCommand();
std::unique_ptr<Command> MakeReadCommand();
std::unique_ptr<Command> MakeWriteCommand();
std::unique_ptr<Command> MakePollCommand();
std::unique_ptr<Command> MakeScanCommand();
std::unique_ptr<Command> MakeDecodeCommand();
std::unique_ptr<Command> MakeDemoCommand();
std::unique_ptr<Command> MakeGatewayCommand();

}  // namespace mokta
