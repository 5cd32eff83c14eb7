#pragma once
// How the process ends: the codes a launcher or a test sees.
namespace quenda {

// Quit, a restart, a launch handed over to the running instance, an installer started.
inline constexpr int kExitSuccess = 0;
// The display connection was lost: the program ends at once.
inline constexpr int kExitDisplayLost = 1;
// Start-up or setup failed (context, window shell, a thread the program cannot do without).
inline constexpr int kExitStartupFailure = 101;

}  // namespace quenda
