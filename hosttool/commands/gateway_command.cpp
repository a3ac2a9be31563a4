// gateway: the poll of a configuration file, published to an MQTT broker.
#include <memory>
#include <string>

#include "commands/command.h"
#include "gateway/gateway.h"

namespace mokta {
namespace {

// The gateway subcommand takes one required positional configuration file. All the work is done by
// RunGateway, with the loaded driver, the global wire trace and the shared stop flag.
class GatewayCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    subcommand
        .add_option("config", configFile_,
                    "configuration file (TOML): the poll's [[channel]] tables and an [mqtt] table")
        ->required()
        ->option_text("FILE");
    subcommand.footer(
        "Runs until SIGTERM or Ctrl-C (or the file's rounds). Values go to PREFIX/CHANNEL/GATE "
        "(retained JSON), writes come from PREFIX/CHANNEL/GATE/set for gates with writable = "
        "true; see docs/gateway.md (/usr/share/doc/lorvant/docs/gateway.md when installed).");
  }
  int Run(const Invocation& invocation) override {
    return RunGateway(*invocation.driver, configFile_, invocation.trace, *invocation.stop);
  }

 private:
  // The configuration path as given on the command line; RunGateway reads it.
  std::string configFile_;
};

}  // namespace

std::unique_ptr<Command> MakeGatewayCommand() {
  return std::make_unique<GatewayCommand>();
}

}  // namespace mokta
