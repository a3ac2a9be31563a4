// A file named on the command line of mokta or mokta-sim to be read (a wire
// trace, a plant, a poll configuration) or written, checked before it is
// opened, so that
// a folder, a missing file and one this process may not read are each refused
// in words rather than read as an empty file or failing half-way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mokta {

// Why the file at path cannot be read as a `what` ("trace file"), or "" when
// it can:
//   "PATH: a folder, not a trace file"
//   "PATH: the trace file does not exist"
//   "PATH: the trace file cannot be read: Permission denied"
std::string InputFileProblem(const std::filesystem::path& path, std::string_view what);

// Why a file cannot be written as a `what`, or "": a folder, a folder that
// does not exist, or one (or a file) this process may not write:
//   "PATH: a folder, not a trace file"
//   "PATH: its folder /no/such does not exist"
//   "PATH: the trace file cannot be written: Permission denied"
std::string OutputFileProblem(const std::filesystem::path& path, std::string_view what);

}  // namespace mokta
