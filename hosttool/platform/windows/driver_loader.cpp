// The driver loaded with LoadLibrary on Windows. The tool imports neither
// LORVANT.dll nor KYRPRO.DLL: both are loaded here at run time, the runtime
// library first, so that a missing file is named instead of being reported
// as the driver failing to load (or, with an import, as the system's loader
// dialog before the tool could say anything).

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "core/driver_loader.h"
#include "platform/windows/system_error.h"

namespace mokta {
namespace {

constexpr const char* kRuntimeName = "KYRPRO.DLL";

// The folder part of a path, with its final separator, or "".
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// FARPROC has no arguments; the caller knows the export's real type.
template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      reinterpret_cast<void*>(GetProcAddress(module, name)));  // NOLINT
}

}  // namespace

DriverLibrary::DriverLibrary(const std::string& path) : path_(path) {
  // A library that cannot be loaded is reported here, never by a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  for (char& c : path_) {
    if (c == '/') {
      c = '\\';
    }
  }
  // A bare file name is looked for by the system, as the host's would be.
  const std::string folder = FolderOf(path_);
  if (!folder.empty() && !FileExists(path_)) {
    error_ = "cannot load the driver " + path_ + ": the file does not exist";
    return;
  }
  // The runtime library beside the driver, else wherever the system finds it.
  HMODULE runtime = LoadLibraryA((folder + kRuntimeName).c_str());
  DWORD runtimeError = runtime == nullptr ? GetLastError() : 0;
  if (runtime == nullptr && !folder.empty()) {
    runtime = LoadLibraryA(kRuntimeName);
    if (runtime == nullptr && runtimeError == ERROR_MOD_NOT_FOUND) {
      runtimeError = GetLastError();
    }
  }
  if (runtime == nullptr) {
    error_ = std::string("cannot load ") + kRuntimeName + ", the runtime library the driver needs";
    error_ += runtimeError == ERROR_MOD_NOT_FOUND
                  ? ": not found beside the driver (" + folder + ") nor on the DLL search path"
                  : ": " + SystemErrorText(runtimeError);
    return;
  }
  runtime_ = runtime;
  setLogSink_ = Export<SetLogSinkFunction>(runtime, "KyrSetLogSink");
  if (setLogSink_ == nullptr) {
    error_ = std::string(kRuntimeName) + " does not export KyrSetLogSink";
    return;
  }

  HMODULE module = LoadLibraryA(path_.c_str());
  if (module == nullptr) {
    error_ = "cannot load the driver " + path_ + ": " + SystemErrorText(GetLastError());
    return;
  }
  handle_ = module;
  vpiMain_ = Export<VpiMainFunction>(module, "VpiMain");
  if (vpiMain_ == nullptr) {
    error_ = path_ + " does not export VpiMain";
  }
}

DriverLibrary::~DriverLibrary() {
  if (handle_ != nullptr) {
    FreeLibrary(static_cast<HMODULE>(handle_));
  }
  if (runtime_ != nullptr) {
    FreeLibrary(static_cast<HMODULE>(runtime_));
  }
}

std::string DriverLibrary::FileVersion() const {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
  if (size == 0) {
    return "";
  }
  std::vector<char> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoA(path_.c_str(), 0, size, data.data()) == 0 ||
      VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed),  // NOLINT
                     &length) == 0 ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return "";
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// Beside the executable in a build tree; in the installed layout the tool
// lies in tools\ and the driver in the folder above it.
std::string DefaultDriverPath() {
  std::array<char, MAX_PATH> self{};
  const DWORD length = GetModuleFileNameA(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (length == 0 || length >= self.size()) {
    return "LORVANT.dll";
  }
  const std::string folder = FolderOf(std::string(self.data(), length));
  const std::string beside = folder + "LORVANT.dll";
  if (!FileExists(beside) && folder.size() > 1) {
    const std::string above = FolderOf(folder.substr(0, folder.size() - 1)) + "LORVANT.dll";
    if (FileExists(above)) {
      return above;
    }
  }
  return beside;
}

}  // namespace mokta
