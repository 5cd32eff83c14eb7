// Placeholders until the supervisor lands; each definition moves to its own file then.
#include "backend/backend.h"

namespace quenda {

struct BackendChild {};

DesktopBackendState::~DesktopBackendState() { stop_desktop_backend(*this); }

void stop_desktop_backend(DesktopBackendState& state) { state.shutting_down = true; }
void launch_desktop_backend(AppContext, std::shared_ptr<DesktopBackendState>) {}
void run_backend_health_check(AppContext, std::shared_ptr<DesktopBackendState>) {}

std::expected<std::string, std::string> get_desktop_backend_endpoint(std::shared_ptr<DesktopBackendState>, AppContext) {
    return std::unexpected(std::string("desktop backend supervisor is not available in this build"));
}

}  // namespace quenda
