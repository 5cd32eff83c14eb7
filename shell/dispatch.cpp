#include "shell/dispatch.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string_view>

#include "backend/backend.h"
#include "config/app_context.h"
#include "platform/tasks.h"
#include "shell/lifecycle.h"
#include "shell/services.h"
#include "shell/window_shell_commands.h"
#include "updates/update_manager.h"

namespace quenda {
namespace {

using json = nlohmann::json;

}  // namespace

namespace {

// Managed state by type, with the bridge's error naming the parameter.
template <class T>
std::expected<T*, std::string> state_arg(AppHandle& app, const char* parameter, const std::string& command) {
    if (T* value = app.state().try_get<T>()) return value;
    return std::unexpected(state_not_managed_error(parameter, command));
}

using BackendRef = std::shared_ptr<DesktopBackendState>;
using UpdateRef = std::shared_ptr<UpdateState>;

// Unwraps a parameter or rejects the call with its error; used as: TRY_ARG(x, read_...(...)).
#define TRY_ARG(name, expr)                           \
    auto name##_result = (expr);                      \
    if (!name##_result) {                             \
        inv.responder->reject(name##_result.error()); \
        return;                                       \
    }                                                 \
    auto&& name = *name##_result

void answer_null(Invoke& inv) { inv.responder->resolve_json("null"); }

template <class E>
void answer_void(Invoke& inv, const std::expected<void, E>& result) {
    if (result) inv.responder->resolve_json("null");
    else inv.responder->reject(result.error());
}

// --- synchronous bodies (main thread) ---------------------------------------------------

void run_quit_app(AppHandle& app, Invoke& inv) {
    quit_app(app);
    answer_null(inv);
}

void run_relaunch_app(AppHandle& app, Invoke& inv) {
    TRY_ARG(backend, state_arg<BackendRef>(app, "backendState", inv.command));
    relaunch_app(app, *backend);
}

void run_set_tray_status(AppHandle& app, Invoke& inv) {
    TRY_ARG(tray, state_arg<TrayMenuState>(app, "trayMenu", inv.command));
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    TRY_ARG(hub_healthy, read_bool_arg(inv.args, "hubHealthy", inv.command));
    TRY_ARG(sessions, read_u32_arg(inv.args, "runningSessions", inv.command));
    answer_void(inv, set_tray_status(app, *tray, *update, hub_healthy, sessions));
}

void run_drain_desktop_actions(AppHandle& app, Invoke& inv) {
    TRY_ARG(actions, state_arg<DesktopActionState>(app, "actionState", inv.command));
    inv.responder->resolve_json(write_desktop_actions_json(drain_desktop_actions(*actions)));
}

void run_open_mcp_settings_file(AppHandle&, Invoke& inv) {
    auto path = open_mcp_settings_file();
    if (path) inv.responder->resolve_json(json_string(*path));
    else inv.responder->reject(path.error());
}

void run_show_session_notification(AppHandle& app, Invoke& inv) {
    TRY_ARG(title, read_text_arg(inv.args, "title", inv.command));
    TRY_ARG(body, read_text_arg(inv.args, "body", inv.command));
    TRY_ARG(session_id, read_text_arg(inv.args, "sessionId", inv.command));
    TRY_ARG(sound, read_optional_text_arg(inv.args, "sound", inv.command));
    answer_void(inv, show_session_notification(app, title, body, session_id, sound));
}

void run_get_update_status(AppHandle& app, Invoke& inv) {
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    inv.responder->resolve_json(write_update_status_json(get_update_status(**update)));
}

void run_restart_to_apply_update(AppHandle& app, Invoke&) { restart_to_apply_update(app); }

// --- asynchronous bodies (tasks) --------------------------------------------------------

void run_set_app_icon(AppHandle& app, Invoke& inv) {
    TRY_ARG(icon, read_text_arg(inv.args, "icon", inv.command));
    auto result = set_app_icon(app, icon);
    if (result) inv.responder->resolve_json(*result ? "true" : "false");
    else inv.responder->reject(result.error());
}

void run_pick_workspace_directory(AppHandle& app, Invoke& inv) {
    TRY_ARG(initial_path, read_optional_text_arg(inv.args, "initialPath", inv.command));
    auto picked = pick_workspace_directory(app, initial_path);
    inv.responder->resolve_json(picked ? json_string(*picked) : "null");
}

void run_get_desktop_backend_endpoint(AppHandle& app, Invoke& inv) {
    TRY_ARG(backend, state_arg<BackendRef>(app, "backendState", inv.command));
    TRY_ARG(context, state_arg<AppContext>(app, "context", inv.command));
    auto endpoint = get_desktop_backend_endpoint(*backend, *context);
    if (endpoint) inv.responder->resolve_json(json_string(*endpoint));
    else inv.responder->reject(endpoint.error());
}

void run_check_for_update_now(AppHandle& app, Invoke& inv) {
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    TRY_ARG(approve, read_optional_bool_arg(inv.args, "approve", inv.command));
    inv.responder->resolve_json(write_update_status_json(check_for_update_now(app, *update, approve)));
}

void run_approve_update(AppHandle& app, Invoke& inv) {
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    inv.responder->resolve_json(write_update_status_json(approve_update(app, *update)));
}

#undef TRY_ARG

struct CommandEntry {
    std::string_view name;
    bool async;
    void (*run)(AppHandle&, Invoke&);
};

constexpr auto kCommands = std::to_array<CommandEntry>({
    {"quit_app", false, run_quit_app},
    {"relaunch_app", false, run_relaunch_app},
    {"set_app_icon", true, run_set_app_icon},
    {"set_tray_status", false, run_set_tray_status},
    {"drain_desktop_actions", false, run_drain_desktop_actions},
    {"open_mcp_settings_file", false, run_open_mcp_settings_file},
    {"pick_workspace_directory", true, run_pick_workspace_directory},
    {"show_session_notification", false, run_show_session_notification},
    {"get_desktop_backend_endpoint", true, run_get_desktop_backend_endpoint},
    {"get_update_status", false, run_get_update_status},
    {"check_for_update_now", true, run_check_for_update_now},
    {"approve_update", true, run_approve_update},
    {"restart_to_apply_update", false, run_restart_to_apply_update},
});

// Runs a body; one that throws answers its call with the error instead of ending the program.
void run_body(const CommandEntry& entry, AppHandle& app, Invoke& invoke) {
    try {
        entry.run(app, invoke);
    } catch (const std::exception& e) {
        invoke.responder->reject(command_failed_text(invoke.command, e.what()));
    }
}

}  // namespace

bool dispatch_invoke(AppHandle& app, Invoke invoke) {
    for (const auto& entry : kCommands) {
        if (entry.name != invoke.command) continue;
        if (!entry.async) {
            run_body(entry, app, invoke);
            return true;
        }
        auto shared = std::make_shared<Invoke>(std::move(invoke));
        if (!spawn_task([&app, shared, &entry] { run_body(entry, app, *shared); }))
            shared->responder->reject("failed to start a task for command " + shared->command);
        return true;
    }
    return false;
}

bool dispatch_call(AppHandle& app, Invoke invoke) {
    if (invoke.command.starts_with("plugin:")) return dispatch_window_shell_command(app, invoke);
    return dispatch_invoke(app, std::move(invoke));
}

}  // namespace quenda
