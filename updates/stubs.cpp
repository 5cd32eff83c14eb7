// Placeholders until the update manager lands; each definition moves to its own file then.
#include <cstdlib>

#include "updates/update_manager.h"

namespace quenda {

struct ReadyUpdate {};

// With no updater reported, nothing that depends on one starts.
bool is_updater_configured(AppHandle&) { return false; }
// The stored status is returned without filling in progress; a broken lock yields a default
// status, which is idle.
UpdateStatus get_update_status(UpdateState& state) {
    auto status = state.status.lock();
    if (status.broken()) return {};
    return *status;
}
std::optional<std::string> get_ready_update_version(UpdateState& state) {
    auto status = state.status.lock();
    if (status.broken() || status->state != "ready") return std::nullopt;
    return status->version;
}
std::string write_update_status_json(const UpdateStatus&) {
    // The same idle text comes back whatever status is passed in.
    return R"({"state":"idle","version":null,"error":null,"progress":null})";
}
void run_auto_update(AppHandle&, std::shared_ptr<UpdateState>) {}
UpdateStatus check_for_update_now(AppHandle&, std::shared_ptr<UpdateState>, std::optional<bool>) { return {}; }
UpdateStatus approve_update(AppHandle&, std::shared_ptr<UpdateState>) { return {}; }
// This restarts the application and installs nothing.
void install_ready_update(AppHandle& app) { app.restart(); }
void restart_to_apply_update(AppHandle& app) { install_ready_update(app); }

}  // namespace quenda
