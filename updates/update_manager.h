#pragma once
// Entry points of the update manager used by the shell.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "updates/update_state.h"

namespace quenda {

bool is_updater_configured(AppHandle& app);
UpdateStatus get_update_status(UpdateState& state);
// The version of the verified download while the status is ready and names one.
std::optional<std::string> get_ready_update_version(UpdateState& state);
std::string write_update_status_json(const UpdateStatus& status);

// The only writer of the status: stores it (progress cleared) and hands the status to the
// state's on_status. Reports nothing.
void set_update_status(UpdateState& state, UpdatePhase phase, std::optional<std::string> version,
                       std::optional<std::string> error);

// One update check under check_lock; its outcome shows only in the status and ready_update.
void run_update_check(AppHandle& app, const std::shared_ptr<UpdateState>& state);

// QUENDA_AUTO_UPDATE is exactly "1".
bool auto_update_switch_on();

inline constexpr std::chrono::milliseconds kFirstAutoUpdateDelay{10'000};
inline constexpr std::chrono::milliseconds kAutoUpdatePeriod{7'200'000};

// Never ends; started by the setup step when updates are configured. The first check runs
// after first_delay, each later one a period after the previous check has ended.
void run_auto_update(AppHandle& app, std::shared_ptr<UpdateState> state,
                     std::chrono::milliseconds first_delay = kFirstAutoUpdateDelay,
                     std::chrono::milliseconds period = kAutoUpdatePeriod);

UpdateStatus check_for_update_now(AppHandle& app, std::shared_ptr<UpdateState> state, std::optional<bool> approve);
UpdateStatus approve_update(AppHandle& app, std::shared_ptr<UpdateState> state);

// Runs on the main thread; stops the backend (UpdateState::stop_backend), then installs the
// ready update or restarts. Does not return.
[[noreturn]] void install_ready_update(AppHandle& app);
[[noreturn]] void restart_to_apply_update(AppHandle& app);

}  // namespace quenda
