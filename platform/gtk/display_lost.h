#pragma once

namespace quenda::gtk {

// Runs `handler` when the connection to the X display is lost, then ends the process with 1 as
// GDK would (GDK's own handler ends it at once). Kept apart: Xlib's macros clash with our names.
void when_display_lost(void (*handler)());

}  // namespace quenda::gtk
