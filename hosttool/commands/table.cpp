// The table of the tool's commands: name, help line and maker, in the order
// of the help.
#include "commands/command.h"

namespace mokta {

const std::vector<CommandEntry>& Commands() {
  static const std::vector<CommandEntry> kCommands {
    {"info", "show the driver's announcement (VpiInfo and banner)", MakeInfoCommand},
        {"check", "check gate addresses as the host does before polling", MakeCheckCommand},
        {"read", "read gates: single values, bits, format codes or a block", MakeReadCommand},
        {"write", "write gates by read-modify-write", MakeWriteCommand},
        {"poll", "read gates every interval, with a live table and statistics", MakePollCommand},
        {"scan", "find the instrument ids that answer on a line: a single read of parameter 0 each",
         MakeScanCommand},
        {"decode", "explain request, reply and write frames and check their BCC",
         MakeDecodeCommand},
#if MOKTA_HAS_GATEWAY
        {"gateway", "poll as a service: values to an MQTT broker, writes from it",
         MakeGatewayCommand},
#else
        {"gateway", "Linux only: poll as a service, with an MQTT broker", MakeGatewayCommand},
#endif
#if MOKTA_HAS_DEMO
        {"demo", "start the simulator on a pseudo-terminal and poll its plant", MakeDemoCommand},
#else
        // Left out of the help: asked for, it says why there is none.
        {"demo", "", MakeDemoCommand},
#endif
  };
  return kCommands;
}

}  // namespace mokta
