#pragma once
// Entry points of the update manager used by the shell.
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "updates/update_state.h"

namespace quenda {

bool is_updater_configured(AppHandle& app);
UpdateStatus get_update_status(UpdateState& state);
// The version of the verified download while the status is "ready" and names one.
std::optional<std::string> get_ready_update_version(UpdateState& state);
std::string write_update_status_json(const UpdateStatus& status);

// Never ends; started by the setup step when updates are configured.
void run_auto_update(AppHandle& app, std::shared_ptr<UpdateState> state);

UpdateStatus check_for_update_now(AppHandle& app, std::shared_ptr<UpdateState> state, std::optional<bool> approve);
UpdateStatus approve_update(AppHandle& app, std::shared_ptr<UpdateState> state);

// Runs on the main thread; installs the ready update or restarts. Does not return.
[[noreturn]] void install_ready_update(AppHandle& app);
[[noreturn]] void restart_to_apply_update(AppHandle& app);

}  // namespace quenda
