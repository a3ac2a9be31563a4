// Fuzzes the initialisation file's reader: the input is the whole file, read
// through the driver's own line reader as a cold start reads MOKTA.INT. The
// gap must end as the last IFG line the log reports set it (or unchanged
// when none did), and illegal lines must be reported in order, each once.

#include <kyrpro/kyrpro.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/initfile.h"
#include "lorvant/records.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr uint16_t kStartGap = 12;
constexpr const char* kGapPrefix = "MOKTA> ReadInitFile() IFG = ";
constexpr const char* kIllegalPrefix = "MOKTA> ReadIntFile() illegal line ";

// What the log said, message by message.
struct Log {
  std::optional<unsigned long> lastGap;
  unsigned long lastIllegalLine = 0;
  std::size_t messages = 0;
};

void Collect(void* context, int level, const char* message) {
  Log& log = *static_cast<Log*>(context);
  ++log.messages;
  const std::size_t gapPrefix = std::strlen(kGapPrefix);
  const std::size_t illegalPrefix = std::strlen(kIllegalPrefix);
  if (std::strncmp(message, kGapPrefix, gapPrefix) == 0) {
    Require(level == KYRPRO_LEVEL_DETAIL);
    log.lastGap = std::strtoul(message + gapPrefix, nullptr, 10);
  } else {
    Require(level == KYRPRO_LEVEL_OPERATOR);
    Require(std::strncmp(message, kIllegalPrefix, illegalPrefix) == 0);
    const unsigned long line = std::strtoul(message + illegalPrefix, nullptr, 10);
    Require(line > log.lastIllegalLine);
    log.lastIllegalLine = line;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty file is read from a byte-long
  // buffer of which none is given.
  static uint8_t empty = 0;
  void* buffer = size > 0 ? const_cast<uint8_t*>(data) : &empty;
  std::FILE* file = fmemopen(buffer, size > 0 ? size : 1, "rb");
  Require(file != nullptr);
  if (size == 0) {
    std::fseek(file, 0, SEEK_END);
  }

  Log log;
  KyrSetLogSink(Collect, &log);
  ChannelContext channel{};
  channel.ifg = kStartGap;
  lorvant::ReadInitLines(file, "MOKTA.INT", channel);
  Require(std::feof(file) != 0 || std::ferror(file) != 0 ||
          std::memchr(data, 0x1A, size) != nullptr);
  std::fclose(file);
  KyrSetLogSink(nullptr, nullptr);

  Require(channel.ifg == (log.lastGap ? static_cast<uint16_t>(*log.lastGap & 0xFFFFU) : kStartGap));
  // One message at most per line, and a line is at most 255 bytes or ends at a line feed.
  Require(log.messages <= size);
  return 0;
}
