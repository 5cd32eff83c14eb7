/*
 * Matches an invoke's command name against a table and runs the first matching row, either inline
 * on the calling thread or on a spawned task. run_body wraps both paths, so a body that throws
 * std::exception rejects its call.
 */
#include "shell/command.h"

#include <exception>
#include <memory>
#include <string>

#include "platform/tasks.h"

namespace quenda {
namespace {

void run_body(const Command& command, AppHandle& app, Invoke& invoke) {
    try {
        command.run(app, invoke);
    } catch (const std::exception& e) {
        invoke.responder->reject(command_failed_text(invoke.command, e.what()));
    }
}

}  // namespace

bool run_command(std::span<const Command> table, AppHandle& app, Invoke invoke) {
    for (const Command& command : table) {
        if (command.name != invoke.command) continue;
        if (command.runs_on == RunsOn::main_thread) {
            run_body(command, app, invoke);
            return true;
        }
        // The invoke moves into a shared_ptr owned by the task. app and the row are captured by
        // reference, so both must outlive the task.
        auto shared = std::make_shared<Invoke>(std::move(invoke));
        if (!spawn_task([&app, shared, &command] { run_body(command, app, *shared); }))
            shared->responder->reject("failed to start a task for command " + shared->command);
        return true;
    }
    return false;
}

}  // namespace quenda
