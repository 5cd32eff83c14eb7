// The queue of requests from the native side to the front end (tray clicks, notifications).
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "shell/services.h"

namespace quenda {
namespace {

// The type strings the front end receives for each kind.
const char* kind_name(DesktopActionKind kind) {
    switch (kind) {
        case DesktopActionKind::NewSession:
            return "new-session";
        case DesktopActionKind::OpenSettings:
            return "open-settings";
        case DesktopActionKind::CheckForUpdates:
            return "check-for-updates";
        case DesktopActionKind::ExportDiagnostics:
            return "export-diagnostics";
        case DesktopActionKind::ZoomIn:
            return "zoom-in";
        case DesktopActionKind::ZoomOut:
            return "zoom-out";
        case DesktopActionKind::ZoomReset:
            return "zoom-reset";
        case DesktopActionKind::OpenSession:
            return "open-session";
    }
    // Reached only for a value outside the eight enumerators.
    return "new-session";
}

}  // namespace

void queue_desktop_action(AppHandle& app, DesktopAction action) {
    show_main_window(app);

    auto* state = app.state().try_get<DesktopActionState>();
    // Without the managed state the action could not be kept, so the process aborts.
    if (!state) {
        std::fputs("desktop action state is not managed\n", stderr);
        std::abort();
    }
    {
        // A broken lock is used all the same: losing the user's request would be worse.
        auto pending = state->pending_actions.lock();
        pending->push_back(std::move(action));
    }

    // The lock is already released here. The payload-free event only tells the front end to call
    // drain_desktop_actions; a failed emit is logged and the action stays queued for the next
    // drain.
    auto emitted = app.emit_to(kMainWindowLabel, "desktop-action-pending", "null");
    if (!emitted) std::fprintf(stderr, "[desktop] failed to signal pending action: %s\n", emitted.error().c_str());
}

// Moves every queued action out under one lock and empties the queue, so each action is delivered
// once, in queue order.
std::vector<DesktopAction> drain_desktop_actions(DesktopActionState& state) {
    std::vector<DesktopAction> drained;
    auto pending = state.pending_actions.lock();
    drained.reserve(pending->size());
    for (auto& action : *pending) drained.push_back(std::move(action));
    pending->clear();
    return drained;
}

// For example, [{"type":"open-session","sessionId":"s1"},{"type":"zoom-in"}]; ordered_json keeps
// type first, and only open-session carries sessionId.
std::string write_desktop_actions_json(const std::vector<DesktopAction>& actions) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& action : actions) {
        nlohmann::ordered_json entry;
        entry["type"] = kind_name(action.kind);
        if (action.kind == DesktopActionKind::OpenSession) entry["sessionId"] = action.session_id;
        list.push_back(std::move(entry));
    }
    // Compact, non-ASCII as UTF-8; replace (never throw on) bytes that are not UTF-8.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quenda
