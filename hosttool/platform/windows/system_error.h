// A Windows error code as the system words it.
#pragma once

#include <windows.h>

#include <string>

namespace mokta {

// The system's message for a GetLastError() code, without its line end,
// followed by the code: "The system cannot find the file specified. (error 2)".
inline std::string SystemErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);  // NOLINT
  std::string message = length != 0 && text != nullptr ? std::string(text, length) : "";
  if (text != nullptr) {
    LocalFree(text);
  }
  // Messages about a file name it as %1, which is not filled in here.
  for (auto at = message.find("%1"); at != std::string::npos; at = message.find("%1")) {
    message.replace(at, 2, "the file");
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  const std::string code = "error " + std::to_string(error);
  return message.empty() ? code : message + " (" + code + ")";
}

}  // namespace mokta
