// The port settings of the commands that talk to instruments, and the
// options several of them share.
#include "commands/line_options.h"

#include <charconv>
#include <map>
#include <string>
#include <system_error>

#include "core/tool_limits.h"
#include "platform/platform.h"

namespace mokta {
namespace {

// Baud rates the host's line record can carry: it holds the rate in 16 bits.
CLI::Validator BaudRate() {
  // Only checks and leaves the text unchanged; a non-empty string rejects the option, and an empty
  // one accepts it.
  return {[](std::string& text) -> std::string {
            // rate stays at -1 when parsing fails or leaves trailing characters, and -1 is below
            // kMinBaudRate, so "9600x" or "" also get the range message.
            long long rate = -1;
            const char* end = text.data() + text.size();
            // from_chars takes no leading '+' or white space, so such text is refused as well.
            const auto [stop, error] = std::from_chars(text.data(), end, rate);
            if (error != std::errc() || stop != end) {
              rate = -1;
            }
            if (rate < kMinBaudRate || rate > kMaxBaudRate) {
              return "baud rate " + text +
                     " cannot be sent: the host's line record holds the rate in 16 bits, so " +
                     std::to_string(kMinBaudRate) + " to " + std::to_string(kMaxBaudRate);
            }
            return "";
          },
          "", "baud rate"};
}

// 1, 1.5 or 2 stop bits, as LineSettings codes them.
CLI::Validator StopBits() {
  // Unlike BaudRate, this rewrites the text to the LineSettings code, and CLI11 then stores that
  // code in the option's variable.
  return {[](std::string& text) -> std::string {
            // Matched as exact text, so "1.0" or "2.0" are refused.
            static const std::map<std::string, std::string> kCodes{
                {"1", std::to_string(LORVANT_STOP_BITS_ONE)},
                {"1.5", std::to_string(LORVANT_STOP_BITS_ONE_AND_HALF)},
                {"2", std::to_string(LORVANT_STOP_BITS_TWO)}};
            const auto found = kCodes.find(text);
            if (found == kCodes.end()) {
              return "stop bits are 1, 1.5 or 2, not '" + text + "'";
            }
            text = found->second;
            return "";
          },
          "", "stop bits"};
}

}  // namespace

// The port is a required positional argument.
void AddPortArgument(CLI::App& command, LineOptions& line) {
  command.add_option("port", line.port, PortHelp())->required();
}

// perLine completes the help sentence, as in "one gate a line".
void AddQuietFlag(CLI::App& command, bool& quiet, const std::string& perLine) {
  std::string help = "print the values alone: ";
  help.append(perLine).append(", no statistics; failures on standard error");
  command.add_flag("-q,--quiet", quiet, help);
}

void AddLineOptions(CLI::App& command, LineOptions& line) {
  command
      .add_option("--baud", line.baudRate,
                  "baud rate, " + std::to_string(kMinBaudRate) + " to " +
                      std::to_string(kMaxBaudRate) + " (the host holds it in 16 bits)")
      ->option_text("RATE (" + std::to_string(LineOptions{}.baudRate) + ")")
      ->check(BaudRate());
  command.add_option("--data-bits", line.dataBits, "data bits")
      ->option_text("5|6|7|8 (8)")
      ->check(CLI::Range(5, 8));
  // Names are matched without regard to case and mapped through ParityNames to the stored value.
  command.add_option("--parity", line.parity, "parity")
      ->option_text("none|odd|even|mark|space (even)")
      ->transform(CLI::CheckedTransformer(ParityNames(), CLI::ignore_case));
  command
      .add_option("--stop-bits", line.stopBits,
                  "stop bits (1.5 with 5 data bits only, 2 with 6 to 8)")
      ->option_text("1|1.5|2 (1)")
      ->transform(StopBits());
  command
      .add_option("--timeout", line.timeoutMs,
                  "reply time-out per byte, " + std::to_string(kMinTimeoutMs) + " to " +
                      std::to_string(kMaxTimeoutMs) + " ms (sent in units of 10 ms)")
      ->option_text("MS (" + std::to_string(LineOptions{}.timeoutMs) + ")")
      ->check(CLI::Range(kMinTimeoutMs, kMaxTimeoutMs));
  // Unlike the other line options, the channel number gets no range check here.
  command
      .add_option("--channel", line.channelNumber, "channel number (names the initialisation file)")
      ->option_text("N (0)");
}

// Registers --NAME and --no-NAME; excludes makes CLI11 reject the two given together.
OnOffSwitch::OnOffSwitch(CLI::App& command, const std::string& name, const std::string& onHelp,
                         const std::string& offHelp)
    : on_(command.add_flag("--" + name, onHelp)), off_(command.add_flag("--no-" + name, offHelp)) {
  on_->excludes(off_);
}

// true for --NAME, false for --no-NAME, and unset for neither, so the caller can choose its own
// default.
std::optional<bool> OnOffSwitch::Value() const {
  if (on_->count() > 0) {
    return true;
  }
  if (off_->count() > 0) {
    return false;
  }
  return std::nullopt;
}

}  // namespace mokta
