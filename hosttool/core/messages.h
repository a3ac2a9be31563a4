// Where the driver's log lines go while the host tool runs. Each thread keeps
// the lines of its own requests (all requests of a channel run on one
// thread), so a result can be explained by the driver's own words; the levels
// the user asked for are also shown on standard error as they come.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/driver_loader.h"

namespace mokta {

class MessageLog {
 public:
  // Routes the err of the driver's runtime library to the log, for as long
  // as the log lives; shownLevels is an OR of err levels to echo on standard
  // error.
  MessageLog(const DriverLibrary& driver, int shownLevels);
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;
  MessageLog(MessageLog&&) = delete;
  MessageLog& operator=(MessageLog&&) = delete;

  // The lines logged on the calling thread since the last Clear().
  static const std::vector<std::string>& Lines();
  static void Clear();
  // The last line logged on the calling thread, or "".
  static std::string Last();
  // Whether a line logged on the calling thread since Clear() contains text.
  static bool Saw(std::string_view text);

  // While a Hold lives, the lines of the given err levels that the calling
  // thread logs are kept as ever (Lines, Last, Saw) but not shown on
  // standard error: the driver's lines of an attempt that only repeats what
  // the user was already shown. Holds nest; 0 holds nothing back.
  class Hold {
   public:
    explicit Hold(int levels);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&&) = delete;
    Hold& operator=(Hold&&) = delete;

   private:
    int before_;
  };

 private:
  const DriverLibrary& driver_;
};

// A driver's line without its "MOKTA> " prefix, as tables and rows show it.
std::string ShortMessage(const std::string& line);

}  // namespace mokta
