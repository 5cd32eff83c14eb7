#pragma once
// The dispatcher of the application's own commands (the front end's), and of the window shell's.
#include "platform/app.h"
#include "platform/bridge.h"
#include "shell/invoke_args.h"

namespace quenda {

// Handles one invoke of the application's own command table. False when the name is not in it
// (the invoke is left unanswered for the bridge to reject); true when it was answered or
// handed to a task.
bool dispatch_invoke(AppHandle& app, Invoke invoke);

// The bridge's dispatcher: the window shell's own commands ("plugin:…") from their table
// (shell/window_shell_commands.h), every other name from the application's own.
bool dispatch_call(AppHandle& app, Invoke invoke);

}  // namespace quenda
