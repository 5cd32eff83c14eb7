#include "shell/startup.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/run_program.h"
#include "platform/utf8.h"

namespace quenda {

std::string read_launch_cwd() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) return lossy_utf8(buffer.data());
        if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
        buffer.resize(buffer.size() * 2);
    }
}

std::string discover_workspace_root(const std::string& launch_cwd, const std::string& git) {
    auto run = run_program_captured(git, {"-C", launch_cwd, "rev-parse", "--show-toplevel"});
    if (!run || run->exit_code != 0) return launch_cwd;
    std::string top = trim_unicode_whitespace(lossy_utf8(run->output));
    return top.empty() ? launch_cwd : top;
}

}  // namespace quenda
