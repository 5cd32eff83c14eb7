#pragma once
// The application on GTK and WebKitGTK: the application core (platform/app_core.h) over a GTK
// window with its web view.
#include <expected>
#include <string>

#include "platform/app_core.h"

namespace quenda::gtk {

// Builds the application, which lives until the process ends; a second instance hands over
// to the running one and ends the process with code 0 inside this call. Run it with run().
std::expected<AppCore*, std::string> build_application(AppBuilder builder);

}  // namespace quenda::gtk
