/*
 * Keeps one callback and installs an Xlib I/O error handler that runs it and then ends the process
 * with kExitDisplayLost.
 */
#include "platform/gtk/display_lost.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include "platform/exit_codes.h"

namespace quenda::gtk {
namespace {

void (*lost_handler)() = nullptr;

int on_io_error(Display*) {
    if (lost_handler) lost_handler();
    // _exit ends the process at once, running no atexit handlers or static destructors.
    _exit(kExitDisplayLost);
}

}  // namespace

void when_display_lost(void (*handler)()) {
    lost_handler = handler;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace quenda::gtk
