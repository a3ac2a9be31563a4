// The driver loaded with dlopen on Linux. The tool links the runtime library
// libKYRPRO.so itself; the driver's references bind to the same copy.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>

#include "core/driver_loader.h"

namespace mokta {

DriverLibrary::DriverLibrary(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error_ = reason != nullptr ? reason : "cannot load " + path;
    return;
  }
  vpiMain_ = reinterpret_cast<VpiMainFunction>(dlsym(handle_, "VpiMain"));  // NOLINT
  if (vpiMain_ == nullptr) {
    error_ = path + " does not export VpiMain";
  }
  setLogSink_ = &KyrSetLogSink;
}

DriverLibrary::~DriverLibrary() {
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

// A shared object carries no version resource; the Windows loader reads the DLL's.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::string DriverLibrary::FileVersion() const {
  return "";
}

// Beside the executable in a build tree. In an installed tree the driver lies
// in the package's private folder instead: the bare name makes dlopen look
// along the tool's run path (that folder, $ORIGIN/../lib/<multiarch>/lorvant),
// LD_LIBRARY_PATH and the system's library folders.
std::string DefaultDriverPath() {
  std::array<char, 4096> self{};
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    return "./LORVANT.so";
  }
  std::string path(self.data(), static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  path = path.substr(0, slash + 1) + "LORVANT.so";
  return access(path.c_str(), F_OK) == 0 ? path : "LORVANT.so";
}

}  // namespace mokta
