// gateway where there is no libmosquitto (the Windows build): the help says
// the command is Linux only, and asked for in any form, it says so in one
// line.
#include <cstdio>
#include <memory>

#include "commands/command.h"
#include "core/exit_codes.h"

namespace mokta {
namespace {

class NoGatewayCommand final : public Command {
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
                 "mokta: gateway (MQTT) is in the Linux build of mokta only: run it there, or "
                 "poll here with --format json\n");
    return kExitUsage;
  }
};

}  // namespace

std::unique_ptr<Command> MakeGatewayCommand() {
  return std::make_unique<NoGatewayCommand>();
}

}  // namespace mokta
