// Loads the driver library the way the real host does, by file name at run
// time, and finds its one exported function. On Windows the runtime library
// KYRPRO.DLL is loaded the same way, first, so that the tool itself imports
// only system libraries and a missing file is named.
#pragma once

#include <kyrpro/kyrpro.h>

#include <cstdint>
#include <string>

#include "lorvant/records.h"

namespace mokta {

using VpiMainFunction = int32_t (*)(VpiRequest*);
using SetLogSinkFunction = void(KYRPRO_CALL*)(KyrLogSink sink, void* context);

class DriverLibrary {
 public:
  // Loads the library at path; on failure Loaded() is false and Error() says
  // why, naming the file that is missing or refused.
  explicit DriverLibrary(const std::string& path);
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;
  DriverLibrary(DriverLibrary&&) = delete;
  DriverLibrary& operator=(DriverLibrary&&) = delete;

  [[nodiscard]] bool Loaded() const { return vpiMain_ != nullptr && setLogSink_ != nullptr; }
  [[nodiscard]] const std::string& Error() const { return error_; }

  // One request, exactly as the host makes it.
  int32_t Call(VpiRequest& request) const { return vpiMain_(&request); }

  // Routes the runtime library's err to sink (null: its default sink).
  void SetLogSink(KyrLogSink sink, void* context) const { setLogSink_(sink, context); }

  // The driver file's version from its version resource ("0.1.0.0"), or ""
  // where the file has none (Linux).
  [[nodiscard]] std::string FileVersion() const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  void* runtime_ = nullptr;
  VpiMainFunction vpiMain_ = nullptr;
  SetLogSinkFunction setLogSink_ = nullptr;
  std::string error_;
};

// The driver's default place: beside the running executable when it is
// there; else, on Linux, the bare name, which the loader looks for along the
// tool's run path (lib/ of an installed tree), and on Windows the folder
// above (the packages' tools\ folder).
std::string DefaultDriverPath();

}  // namespace mokta
