// The tray's status texts, and the status the front end reports (hub health, sessions).
#include "config/context.h"
#include "shell/services.h"
#include "updates/update_manager.h"

namespace quenda {

std::string tray_status_text(const UpdateStatus& status, bool hub_healthy) {
    const std::string& state = status.state;
    // Update states win over the hub's health.
    if (state == "error") return "Status: Update Check Failed";
    if (state == "available" || state == "ready") return "Status: Update Available";
    if (state == "checking") return "Status: Checking for Updates";
    if (state == "downloading") return "Status: Downloading Update";
    return hub_healthy ? "Status: Healthy" : "Status: Hub Disconnected";
}

std::string update_item_label(const UpdateStatus& status) {
    const std::string& state = status.state;
    const auto& version = status.version;
    if (state == "ready") return version ? "Restart to Update to v" + *version : "Restart to Update";
    if (state == "checking") return "Checking for Updates...";
    if (state == "available" && version) return "Update Available: v" + *version;
    if (state == "downloading") return version ? "Downloading Update v" + *version + "..." : "Downloading Update...";
    return "Check for Updates...";
}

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

    const std::string sessions_text =
        running_sessions == 1 ? std::string("1 session running") : std::to_string(running_sessions) + " sessions running";
    if (auto r = tray_menu.sessions_item->set_text(sessions_text); !r)
        return std::unexpected("failed updating tray session count: " + r.error());

    auto tray = app.tray().tray_by_id(kTrayId);
    if (!tray) return {};

    const std::string& product = app.context().package_info.name;
    const std::string tooltip = running_sessions == 0 ? product : product + " \u2014 " + sessions_text;
    if (auto r = tray->set_tooltip(tooltip); !r) return std::unexpected("failed updating tray tooltip: " + r.error());

    std::optional<std::string> title;
    if (running_sessions > 0) title = std::to_string(running_sessions);
    if (auto r = tray->set_title(title); !r) return std::unexpected("failed updating tray badge: " + r.error());
    return {};
}

}  // namespace quenda
