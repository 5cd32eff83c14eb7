#pragma once
// This process and the programs it starts. What the process knows of itself: its executable,
// its arguments, its working folder. What it starts: a program run to its end, or one left to
// run on its own. Every start is a ChildProcess: an argv array, never a shell.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace quenda {

// The running executable's path.
std::expected<std::filesystem::path, std::string> own_executable();
// This process's arguments as the kernel holds them, the program first; raw bytes.
std::vector<std::string> own_arguments();
// The working folder, raw bytes; none when it cannot be read (removed, or absurdly long).
std::optional<std::string> working_directory();

struct CapturedRun {
    ExitStatus status;
    std::string output;  // raw bytes of standard output
};

// Runs a program to its end with standard input from /dev/null; a name without "/" is looked
// up on PATH. The error is the system's text when it cannot start.
// Standard output and error stay this process's.
std::expected<ExitStatus, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args);
// Standard output captured, standard error discarded.
std::expected<CapturedRun, std::string> run_captured(const std::string& program, const std::vector<std::string>& args);

enum class DetachedSession {
    own,   // the program leaves this process's session and group: it outlives a terminal's hang-up
    same,  // it stays in them, so whoever stops this process's group stops it too
};

// Starts a program that nobody waits for: standard input from /dev/null, output and error
// this process's, no other descriptor of ours, every signal at its default. The error is the
// system's text.
std::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 DetachedSession session = DetachedSession::own);

// Starts the executable this process runs (even when its file has since been replaced) with
// `argv`, argv[0] first, as spawn_detached does in DetachedSession::same.
std::expected<pid_t, std::string> spawn_own_executable(const std::vector<std::string>& argv);

}  // namespace quenda
