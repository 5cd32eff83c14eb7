#pragma once
#include <filesystem>
#include <string>

namespace quenda {

// The launch context of the process; copied into every job and thread that needs it.
struct AppContext {
    std::string launch_cwd;
    std::string workspace_root;
    std::filesystem::path resource_dir;
};

}  // namespace quenda
