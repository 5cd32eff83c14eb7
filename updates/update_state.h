#pragma once
// The update manager's shared record and the status the front end and the tray see.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.h"
#include "platform/package_bytes.h"
#include "platform/tasks.h"
#include "updates/manifest.h"
#include "updates/updater.h"

namespace quenda {

// Where the update manager stands.
enum class UpdatePhase { idle, checking, available, downloading, ready, error };
// The phase's name as the front end reads it ("idle", "checking", ...).
std::string_view to_string(UpdatePhase phase);
std::ostream& operator<<(std::ostream& out, UpdatePhase phase);

struct UpdateStatus {
    UpdatePhase state = UpdatePhase::idle;
    std::optional<std::string> version{};
    std::optional<std::string> error{};
    std::optional<std::uint8_t> progress{};
};

// A verified download waiting for installation: the release it came from and its bytes.
struct ReadyUpdate {
    Release release;
    PackageBytes bytes;
};

// Where the update service looks for its trust anchor and writes installers, and how long its
// requests may take. The program uses the compiled-in CA bundle (empty = the system's), the
// installer folders of installer_folder_candidates() and the service's own time limits; tests
// point these at their own CA and folder and shorten the limits.
struct UpdateServiceSettings {
    std::string ca_file;
    std::filesystem::path temp_root{};  // empty = installer_folder_candidates()
    UpdateTimeLimits limits{};
};
UpdateServiceSettings default_update_service_settings();

struct UpdateState {
    Guarded<UpdateStatus> status;
    TicketLock check_lock;
    std::atomic<std::uint64_t> downloaded_bytes{0};
    std::atomic<std::uint64_t> total_bytes{0};
    Guarded<std::optional<ReadyUpdate>> ready_update;
    std::atomic<bool> download_requested{false};

    UpdateServiceSettings service = default_update_service_settings();
    // Told of every status set_update_status stores (the shell shows it in the tray). Installed
    // by the shell's setup before any check can run; the call waits until it returns.
    std::function<void(const UpdateStatus&)> on_status;
    // Stops the backend for good before an installer starts or the application restarts.
    // Installed by the shell's setup; none: there is no backend to stop.
    std::function<void()> stop_backend;
};

}  // namespace quenda
