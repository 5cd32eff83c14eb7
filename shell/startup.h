#pragma once
#include <string>

namespace quenda {

// The process's working directory as text (lossy); "." when it cannot be read.
std::string read_launch_cwd();
// The top level of the git work tree holding launch_cwd, else launch_cwd itself.
std::string discover_workspace_root(const std::string& launch_cwd, const std::string& git = "git");

}  // namespace quenda
