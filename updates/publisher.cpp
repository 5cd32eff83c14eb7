// The status publisher: stores a new update status and shows it in the tray.
#include "shell/services.h"
#include "updates/update_manager.h"

namespace quenda {

void set_update_status(AppHandle& app, UpdateState& state, std::string new_state,
                       std::optional<std::string> version, std::optional<std::string> error) {
    {
        auto status = state.status.lock();
        // A broken lock keeps what it holds; the given values are dropped.
        if (!status.broken()) *status = UpdateStatus{std::move(new_state), std::move(version), std::move(error), std::nullopt};
    }

    // The tray is built by setup before any check can run.
    TrayMenuState* tray = app.state().try_get<TrayMenuState>();
    if (!tray) return;

    bool hub_healthy = false;
    {
        auto flag = tray->hub_healthy.lock();
        if (!flag.broken()) hub_healthy = *flag;
    }
    const UpdateStatus snapshot = get_update_status(state);

    // Each change runs on the event loop and is awaited by the item itself; failures (a loop
    // that is already gone) are of no consequence here.
    if (tray->status_item) (void)tray->status_item->set_text(tray_status_text(snapshot, hub_healthy));
    if (tray->update_item) {
        (void)tray->update_item->set_text(update_item_label(snapshot));
        const bool busy = snapshot.state == "checking" || snapshot.state == "downloading";
        (void)tray->update_item->set_enabled(!busy);
    }
}

}  // namespace quenda
