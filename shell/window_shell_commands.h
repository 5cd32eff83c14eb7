#pragma once
// The window shell's own commands ("plugin:<module>|<command>") that a front end needs: the
// title-bar window commands, the application's name and version, and notifications. Each
// command reads its own arguments. The event commands belong to the bridge itself
// (platform/bridge.h).
#include "platform/app.h"
#include "platform/bridge.h"

namespace quenda {

// Handles one call that the bridge's permission check let through. False when no command of
// the table has the name (the invoke is left unanswered for the bridge to reject).
bool dispatch_window_shell_command(AppHandle& app, Invoke invoke);

}  // namespace quenda
