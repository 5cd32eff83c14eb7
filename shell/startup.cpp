/*
 * Reads the start directory and asks git for the top level of its work tree, falling back to the
 * start directory.
 */
#include "shell/startup.h"

#include "platform/process.h"
#include "platform/utf8.h"

namespace quenda {

std::string read_launch_cwd() {
    auto cwd = working_directory();
    return cwd ? lossy_utf8(*cwd) : ".";
}

std::string discover_workspace_root(const std::string& launch_cwd, const std::string& git) {
    auto run = run_captured(git, {"-C", launch_cwd, "rev-parse", "--show-toplevel"});
    if (!run || !run->status.success()) return launch_cwd;
    // Trimming removes git's trailing newline, and output that was only whitespace also falls
    // back.
    std::string top = trim_unicode_whitespace(lossy_utf8(run->output));
    return top.empty() ? launch_cwd : top;
}

}  // namespace quenda
