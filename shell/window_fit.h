#pragma once
#include "platform/app.h"

namespace quenda {

// Shrinks window "main" to the work area of its monitor and centres it; a window that fits
// keeps its size and place. Never reports anything.
void fit_main_window_to_monitor(AppHandle& app);

}  // namespace quenda
