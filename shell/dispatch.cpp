/*
 * Routes calls from the bridge to native handlers. dispatch_call sends names starting with
 * "plugin:" to the window shell's table and all others to kCommands here, whose rows say whether
 * each body runs on the main thread or on a task that may wait. Each body reads its managed state
 * and arguments through TRY_ARG, which rejects the call with the first failing lookup's error and
 * returns. Otherwise the body answers with JSON or an error through the responder.
 */
#include "shell/dispatch.h"

#include <array>
#include <memory>

#include "backend/backend.h"
#include "config/app_context.h"
#include "shell/command.h"
#include "shell/lifecycle.h"
#include "shell/services.h"
#include "shell/window_shell_commands.h"
#include "updates/update_manager.h"

namespace quenda {
namespace {

// Managed state by type, with the bridge's error naming the parameter.
template <class T>
std::expected<T*, std::string> state_arg(AppHandle& app, const char* parameter, const std::string& command) {
    // Lookup is by exact type: the backend and update states are found only if registered as their
    // shared_ptr types (BackendRef, UpdateRef), and the result then points at that shared_ptr.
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

// --- synchronous bodies (main thread) ---------------------------------------------------

void run_quit_app(AppHandle& app, Invoke& inv) {
    // quit_app runs first, then the call is answered with null.
    quit_app(app);
    answer_null(inv);
}

void run_relaunch_app(AppHandle& app, Invoke& inv) {
    // backend points at the managed shared_ptr, so *backend passes the shared_ptr on.
    TRY_ARG(backend, state_arg<BackendRef>(app, "backendState", inv.command));
    relaunch_app(app, *backend);
}

void run_set_tray_status(AppHandle& app, Invoke& inv) {
    // Lookups run in order, so a missing trayMenu state is reported before a bad hubHealthy
    // argument.
    TRY_ARG(tray, state_arg<TrayMenuState>(app, "trayMenu", inv.command));
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    TRY_ARG(hub_healthy, read_bool_arg(inv.args, "hubHealthy", inv.command));
    TRY_ARG(sessions, read_u32_arg(inv.args, "runningSessions", inv.command));
    answer_void(inv, set_tray_status(app, *tray, *update, hub_healthy, sessions));
}

void run_drain_desktop_actions(AppHandle& app, Invoke& inv) {
    TRY_ARG(actions, state_arg<DesktopActionState>(app, "actionState", inv.command));
    // Draining empties the queue, so a second call right after answers with an empty array.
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
    // update is a pointer to the shared_ptr, hence the double dereference to reach the
    // UpdateState.
    inv.responder->resolve_json(write_update_status_json(get_update_status(**update)));
}

void run_restart_to_apply_update(AppHandle& app, Invoke&) { restart_to_apply_update(app); }

// --- asynchronous bodies (tasks) --------------------------------------------------------

void run_set_app_icon(AppHandle& app, Invoke& inv) {
    TRY_ARG(icon, read_text_arg(inv.args, "icon", inv.command));
    auto result = set_app_icon(app, icon);
    // The bool from set_app_icon is written as a bare JSON true or false.
    if (result) inv.responder->resolve_json(*result ? "true" : "false");
    else inv.responder->reject(result.error());
}

void run_pick_workspace_directory(AppHandle& app, Invoke& inv) {
    TRY_ARG(initial_path, read_optional_text_arg(inv.args, "initialPath", inv.command));
    auto picked = pick_workspace_directory(app, initial_path);
    // An empty result answers null, not an error.
    inv.responder->resolve_json(picked ? json_string(*picked) : "null");
}

void run_get_desktop_backend_endpoint(AppHandle& app, Invoke& inv) {
    TRY_ARG(backend, state_arg<BackendRef>(app, "backendState", inv.command));
    TRY_ARG(context, state_arg<AppContext>(app, "context", inv.command));
    // Both states must be managed before the endpoint is asked for, and its error text is passed
    // through unchanged.
    auto endpoint = get_desktop_backend_endpoint(*backend, *context);
    if (endpoint) inv.responder->resolve_json(json_string(*endpoint));
    else inv.responder->reject(endpoint.error());
}

void run_check_for_update_now(AppHandle& app, Invoke& inv) {
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    TRY_ARG(approve, read_optional_bool_arg(inv.args, "approve", inv.command));
    // approve is optional, and the resulting status is written with the same JSON writer as
    // get_update_status.
    inv.responder->resolve_json(write_update_status_json(check_for_update_now(app, *update, approve)));
}

void run_approve_update(AppHandle& app, Invoke& inv) {
    TRY_ARG(update, state_arg<UpdateRef>(app, "updateState", inv.command));
    inv.responder->resolve_json(write_update_status_json(approve_update(app, *update)));
}

#undef TRY_ARG

// clang-format off
constexpr auto kCommands = std::to_array<Command>({
    {"quit_app",                     RunsOn::main_thread, run_quit_app},
    {"relaunch_app",                 RunsOn::main_thread, run_relaunch_app},
    {"set_app_icon",                 RunsOn::task,        run_set_app_icon},
    {"set_tray_status",              RunsOn::main_thread, run_set_tray_status},
    {"drain_desktop_actions",        RunsOn::main_thread, run_drain_desktop_actions},
    {"open_mcp_settings_file",       RunsOn::main_thread, run_open_mcp_settings_file},
    {"pick_workspace_directory",     RunsOn::task,        run_pick_workspace_directory},
    {"show_session_notification",    RunsOn::main_thread, run_show_session_notification},
    {"get_desktop_backend_endpoint", RunsOn::task,        run_get_desktop_backend_endpoint},
    {"get_update_status",            RunsOn::main_thread, run_get_update_status},
    {"check_for_update_now",         RunsOn::task,        run_check_for_update_now},
    {"approve_update",               RunsOn::task,        run_approve_update},
    {"restart_to_apply_update",      RunsOn::main_thread, run_restart_to_apply_update},
});
// clang-format on

}  // namespace

// kCommands has static storage, so the row references that run_command hands to tasks stay valid.
bool dispatch_invoke(AppHandle& app, Invoke invoke) { return run_command(kCommands, app, std::move(invoke)); }

bool dispatch_call(AppHandle& app, Invoke invoke) {
    // Each branch takes the invoke by move exactly once, and the result is that table's own, false
    // when no row matched.
    if (invoke.command.starts_with("plugin:")) return dispatch_window_shell_command(app, std::move(invoke));
    return dispatch_invoke(app, std::move(invoke));
}

}  // namespace quenda
