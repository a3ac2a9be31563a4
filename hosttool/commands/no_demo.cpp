// demo where there is no simulator (the Windows build): the command is left
// out of the help and, asked for in any form, says in one line why.
#include <cstdio>
#include <memory>

#include "commands/command.h"
#include "core/exit_codes.h"

namespace mokta {
namespace {

class NoDemoCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    // Whatever follows is taken, --help too, so that the one line answers.
    subcommand.set_help_flag();
    subcommand.fallthrough(false);
    subcommand.prefix_command();
  }
  [[nodiscard]] bool NeedsDriver() const override { return false; }
  [[nodiscard]] bool Talks() const override { return false; }
  int Run(const Invocation& /*invocation*/) override {
    std::fprintf(stderr,
                 "mokta: demo needs the instrument simulator, which runs on Linux: run the demo "
                 "there, or poll an instrument on a COM port here\n");
    return kExitUsage;
  }
};

}  // namespace

std::unique_ptr<Command> MakeDemoCommand() {
  return std::make_unique<NoDemoCommand>();
}

}  // namespace mokta
