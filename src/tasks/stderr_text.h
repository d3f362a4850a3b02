#pragma once
// The framework's own warnings: whole texts written to standard error in one
// write each (as far as the system allows), so lines of different tasks do not
// interleave.
#include <string_view>

namespace ephgate::tasks {

void WriteStderr(std::string_view text);

}  // namespace ephgate::tasks
