// A launch of a tiny program that uses the single-instance guard, for the tests.
// Usage: single_instance_probe <folder> <extra args...>, where the folder "-" leaves the choice to
// the guard, as the program does; $PROBE_PATIENCE_MS, when set, is how long a second launch keeps
// trying.
// Prints "role first|handed_over|unguarded <why>", then (first instance) one "message <json>"
// line per second launch. Commands on standard input: "release", "spawn" (a child that lives
// on; prints "child <pid>"), "crash" (SIGKILL itself). End of input ends it normally.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

extern char** environ;

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard<std::mutex> l(out_mutex);
    std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto patience = quenda::kSingleInstancePatience;
    if (const char* ms = std::getenv("PROBE_PATIENCE_MS")) patience = std::chrono::milliseconds(std::atoll(ms));
    // The guard serves as soon as it is set, maybe before this thread has said its role: a
    // message waits for the role line, so that one always comes first.
    std::promise<void> role_said;
    std::shared_future<void> after_role = role_said.get_future().share();
    std::optional<std::filesystem::path> folder;
    if (std::string_view(argv[1]) != "-") folder = argv[1];
    auto si = quenda::acquire_single_instance(
        "com.quenda.probe",
        [after_role](std::vector<std::string> args, std::string cwd) {
            after_role.wait();
            say("message " + nlohmann::json{{"cwd", cwd}, {"args", args}}.dump());
        },
        folder, patience);
    switch (si.role) {
        case quenda::SingleInstanceRole::handed_over:
            say("role handed_over");
            return 0;
        case quenda::SingleInstanceRole::unguarded:
            say("role unguarded " + si.problem);
            return 3;
        case quenda::SingleInstanceRole::first:
            say("role first");
            role_said.set_value();
            break;
    }
    std::string cmd;
    while (std::getline(std::cin, cmd)) {
        if (cmd == "release") {
            si.guard->release();
            say("released");
        } else if (cmd == "spawn") {
            pid_t pid = 0;
            char sleep_path[] = "/bin/sleep";
            char seconds[] = "60";
            char* child_argv[] = {sleep_path, seconds, nullptr};
            if (posix_spawn(&pid, sleep_path, nullptr, nullptr, child_argv, environ) != 0) return 4;
            say("child " + std::to_string(pid));
        } else if (cmd == "crash") {
            kill(getpid(), SIGKILL);
        }
    }
    return 0;
}
