// The tray's status texts, and the status the front end reports (hub health, sessions).
#include "shell/services.h"
#include "updates/update_manager.h"

namespace quenda {

// Ready and available share one text, and an error phase outranks even a healthy hub: {error,
// healthy} gives "Status: Update Check Failed".
std::string tray_status_text(const UpdateStatus& status, bool hub_healthy) {
    // Update phases win over the hub's health.
    switch (status.state) {
        case UpdatePhase::error:
            return "Status: Update Check Failed";
        case UpdatePhase::available:
        case UpdatePhase::ready:
            return "Status: Update Available";
        case UpdatePhase::checking:
            return "Status: Checking for Updates";
        case UpdatePhase::downloading:
            return "Status: Downloading Update";
        case UpdatePhase::idle:
            break;
    }
    return hub_healthy ? "Status: Healthy" : "Status: Hub Disconnected";
}

// Idle, error and a versionless available phase all end on the default label, while ready and
// downloading only drop their version suffix; ready with version "1.2.0" gives "Restart to Update
// to v1.2.0".
std::string update_item_label(const UpdateStatus& status) {
    const auto& version = status.version;
    switch (status.state) {
        case UpdatePhase::ready:
            return version ? "Restart to Update to v" + *version : "Restart to Update";
        case UpdatePhase::checking:
            return "Checking for Updates...";
        case UpdatePhase::available:
            if (version) return "Update Available: v" + *version;
            break;
        case UpdatePhase::downloading:
            return version ? "Downloading Update v" + *version + "..." : "Downloading Update...";
        case UpdatePhase::idle:
        case UpdatePhase::error:
            break;
    }
    return "Check for Updates...";
}

// Only exactly one takes the singular, so zero gives "0 sessions running".
std::string tray_sessions_text(std::uint32_t running_sessions) {
    return running_sessions == 1 ? std::string("1 session running")
                                 : std::to_string(running_sessions) + " sessions running";
}

// Does nothing until build_tray has stored TrayMenuState. Uses the hub flag that set_tray_status
// last stored, reading a broken lock as disconnected.
void show_update_status(AppHandle& app, const UpdateStatus& status) {
    TrayMenuState* tray = app.state().try_get<TrayMenuState>();
    if (!tray) return;

    bool hub_healthy = false;
    {
        auto flag = tray->hub_healthy.lock();
        if (!flag.broken()) hub_healthy = *flag;
    }
    // Each change runs on the event loop and is awaited by the item itself; failures (a loop
    // that is already gone) are of no consequence here.
    if (tray->status_item) (void)tray->status_item->set_text(tray_status_text(status, hub_healthy));
    // Null when the tray was built without the update item; it stays disabled while checking or
    // downloading.
    if (tray->update_item) {
        (void)tray->update_item->set_text(update_item_label(status));
        const bool busy = status.state == UpdatePhase::checking || status.state == UpdatePhase::downloading;
        (void)tray->update_item->set_enabled(!busy);
    }
}

// Stores the flag for show_update_status, then rewrites status and sessions texts; status_item and
// sessions_item must be set, and the first failure returns at once, leaving later parts unchanged.
std::expected<void, std::string> set_tray_status(AppHandle& app, TrayMenuState& tray_menu,
                                                 std::shared_ptr<UpdateState> update_state, bool hub_healthy,
                                                 std::uint32_t running_sessions) {
    {
        // A broken lock keeps the old flag; the texts below use the argument anyway.
        auto stored = tray_menu.hub_healthy.lock();
        if (!stored.broken()) *stored = hub_healthy;
    }
    const UpdateStatus snapshot = update_state ? get_update_status(*update_state) : UpdateStatus{};

    if (auto r = tray_menu.status_item->set_text(tray_status_text(snapshot, hub_healthy)); !r)
        return std::unexpected("failed updating tray status: " + r.error());

    const std::string sessions_text = tray_sessions_text(running_sessions);
    if (auto r = tray_menu.sessions_item->set_text(sessions_text); !r)
        return std::unexpected("failed updating tray session count: " + r.error());

    // With no tray under kTrayId, the texts stay updated, tooltip and badge are skipped, and the
    // call still succeeds.
    auto tray = app.tray().tray_by_id(kTrayId);
    if (!tray) return {};

    const std::string& product = app.identity().product_name;
    // With two sessions the tooltip is the product name, an em dash and "2 sessions running"; zero
    // leaves the name alone.
    const std::string tooltip = running_sessions == 0 ? product : product + " \u2014 " + sessions_text;
    if (auto r = tray->set_tooltip(tooltip); !r) return std::unexpected("failed updating tray tooltip: " + r.error());

    std::optional<std::string> title;
    // No title clears the badge; three sessions show "3".
    if (running_sessions > 0) title = std::to_string(running_sessions);
    if (auto r = tray->set_title(title); !r) return std::unexpected("failed updating tray badge: " + r.error());
    return {};
}

}  // namespace quenda
