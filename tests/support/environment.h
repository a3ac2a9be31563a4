// Setting and removing environment variables in tests, on POSIX systems and
// on Windows alike.
#pragma once

#include <cstdlib>
#include <string>

namespace lorvant::testing {

// Sets name to value, replacing any value it had; true when it took.
inline bool SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  return ::_putenv_s(name.c_str(), value.c_str()) == 0;
#else
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
}

// Removes name from the environment; true when it is gone.
inline bool UnsetEnv(const std::string& name) {
#ifdef _WIN32
  // An empty value removes the variable.
  return ::_putenv_s(name.c_str(), "") == 0;
#else
  return ::unsetenv(name.c_str()) == 0;
#endif
}

}  // namespace lorvant::testing
