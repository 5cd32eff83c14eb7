#pragma once
// The dispatcher of the front end's 13 commands, and of the window shell's own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/bridge.h"
#include "shell/invoke_args.h"

namespace quenda {

// Handles one invoke. False when the name is not in the command table (the invoke is left unanswered
// for the bridge to reject); true when it was answered or handed to a task.
bool dispatch_invoke(AppHandle& app, Invoke invoke);

// The bridge's dispatcher: the window shell's own commands ("plugin:…") from their table
// (shell/window_shell_commands.h), every other name from the 13.
bool dispatch_call(AppHandle& app, Invoke invoke);

}  // namespace quenda
