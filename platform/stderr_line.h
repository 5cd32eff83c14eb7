#pragma once
// A line on standard error on the way out of the program, where nothing may wait for it.
#include <string_view>

namespace quenda {

// Writes `line` and a line feed to standard error if they go at once, and drops them when
// standard error would make the caller wait (a pipe that nobody reads, a stopped terminal).
// Raises no SIGPIPE. The descriptor's own flags stay as they are for everybody who shares it.
void write_stderr_line_now(std::string_view line);

}  // namespace quenda
