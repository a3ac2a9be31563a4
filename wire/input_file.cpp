// A file to be read, or written, checked before it is opened; see
// input_file.h.
#include "mokta/input_file.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace mokta {

std::string InputFileProblem(const std::filesystem::path& path, std::string_view what) {
  const std::string name = path.string() + ": ";
  const std::string file = std::string(what);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) {
    return name + "a folder, not a " + file;
  }
  if (status.type() == std::filesystem::file_type::not_found) {
    return name + "the " + file + " does not exist";
  }
  if (error) {  // a folder on the way that may not be searched, among others
    return name + "the " + file + " cannot be read: " + error.message();
  }
  std::FILE* opened = std::fopen(path.string().c_str(), "rb");
  if (opened == nullptr) {
    return name + "the " + file + " cannot be read: " + std::generic_category().message(errno);
  }
  std::fclose(opened);
  return "";
}

std::string OutputFileProblem(const std::filesystem::path& path, std::string_view what) {
  const std::string name = path.string() + ": ";
  const std::string file = std::string(what);
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return name + "a folder, not a " + file;
  }
  const std::filesystem::path folder = std::filesystem::absolute(path, error).parent_path();
  if (!std::filesystem::is_directory(folder, error)) {
    return name + "its folder " + folder.string() + " does not exist";
  }
  // Opened for appending, which changes nothing in a file that is there; one
  // that was not is removed again.
  const bool existed = std::filesystem::exists(path, error);
  std::FILE* opened = std::fopen(path.string().c_str(), "ab");
  if (opened == nullptr) {
    return name + "the " + file + " cannot be written: " + std::generic_category().message(errno);
  }
  std::fclose(opened);
  if (!existed) {
    std::filesystem::remove(path, error);
  }
  return "";
}

}  // namespace mokta
