#pragma once
// One row of a command table, and the one runner of both tables: the application's own
// commands (shell/dispatch.cpp) and the window shell's (shell/window_shell_commands.cpp).
#include <expected>
#include <span>
#include <string_view>

#include "platform/app.h"
#include "platform/bridge.h"

namespace quenda {

// Where a body runs: on the main thread, where the bridge delivers the call, or on a task of
// its own, which may wait.
enum class RunsOn { main_thread, task };

// The body reads the call's arguments itself (each table says how strictly) and answers it.
struct Command {
    std::string_view name;
    RunsOn runs_on;
    void (*run)(AppHandle& app, Invoke& invoke);
};

// Runs the command of `table` that the invoke names; false, with the invoke left unanswered
// for the bridge to refuse, when none has the name. A body that throws answers its call with
// the error instead of ending the program.
bool run_command(std::span<const Command> table, AppHandle& app, Invoke invoke);

inline void answer_null(Invoke& invoke) { invoke.responder->resolve_json("null"); }

// null, or the error.
template <class E>
void answer_void(Invoke& invoke, const std::expected<void, E>& result) {
    if (result) invoke.responder->resolve_json("null");
    else invoke.responder->reject(result.error());
}

}  // namespace quenda
