#pragma once
// The running program's command line and where its executable lives.
//
// The command line is read from /proc/self/cmdline, so no entry point has to
// hand it over; it is captured together with the working directory during
// static initialisation (or on the first call, whichever comes first), so a
// later change of the working directory does not move the program's directory.
#include <string>
#include <string_view>
#include <vector>

namespace ephgate::utils {

// The command-line words as the program was started, the program path first.
// Empty when /proc is not readable.
const std::vector<std::string>& ProgramArgs();

// The directory of the executable, absolute: the directory of the first
// command-line word made absolute against the working directory at start.
// When that word holds no "/" (the program was found through PATH) the
// directory of /proc/self/exe is used instead, because the working directory
// says nothing about it then. Empty when no absolute directory can be made.
std::string GetExecuteFileDirectory();
// The same value as GetExecuteFileDirectory (the executable's directory, not
// the working directory).
std::string GetCurrentDirectory();
// ExtractFileName of the first command-line word.
std::string GetExecuteFileName();

// The rule behind GetExecuteFileDirectory for a given first word and working
// directory (either may be empty); exe_path is the executable's resolved path,
// used when arg0 holds no "/".
std::string ResolveExecuteFileDirectory(std::string_view arg0, std::string_view working_dir, std::string_view exe_path);

}  // namespace ephgate::utils
