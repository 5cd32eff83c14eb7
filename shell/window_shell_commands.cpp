#include "shell/window_shell_commands.h"

#include <array>
#include <string>
#include <utility>

#include "shell/command.h"
#include "shell/services.h"

namespace quenda {
namespace {

// Each command reads its own arguments (leniently: a missing optional key is empty), asks the
// window shell, and answers the call.

// The title bar's window operations; a window that is gone changes nothing, and the page is
// answered all the same.
template <bool (MainWindow::*Operation)()>
void window_operation(AppHandle& app, Invoke& inv) {
    (app.main_window().*Operation)();
    answer_null(inv);
}

void set_title(AppHandle& app, Invoke& inv) {
    auto title = string_member(invoke_args_object(inv.args), "value");
    if (!title) {
        inv.responder->reject("invalid args `value` for command set_title: expected a string");
        return;
    }
    app.main_window().set_title(std::move(*title));
    answer_null(inv);
}

void is_maximized(AppHandle& app, Invoke& inv) {
    inv.responder->resolve_json(app.main_window().is_maximized().value_or(false) ? "true" : "false");
}

void app_name(AppHandle& app, Invoke& inv) { inv.responder->resolve_json(json_string(app.identity().product_name)); }

void app_version(AppHandle& app, Invoke& inv) {
    inv.responder->resolve_json(json_string(to_string(app.identity().version)));
}

// Notifications need no permission on this desktop.
void is_permission_granted(AppHandle&, Invoke& inv) { inv.responder->resolve_json("true"); }

void request_permission(AppHandle&, Invoke& inv) { inv.responder->resolve_json("\"granted\""); }

// Shown as the application's own, like the session notifications; nothing waits for a response.
void notify(AppHandle& app, Invoke& inv) {
    const auto& args = invoke_args_object(inv.args);
    std::string title, body;  // absent or not text: empty
    if (auto options = args.find("options"); options != args.end() && options->is_object()) {
        title = string_member(*options, "title").value_or("");
        body = string_member(*options, "body").value_or("");
    }
    auto request = app_notification_request(app, std::move(title), std::move(body));
    if (!request) {
        inv.responder->reject(request.error());
        return;
    }
    auto shown = app.notifications().show(*request);
    if (!shown) inv.responder->reject("failed showing notification: " + shown.error());
    else answer_null(inv);
}

// clang-format off
constexpr auto kWindowShellCommands = std::to_array<Command>({
    {"plugin:window|start_dragging",              RunsOn::main_thread, window_operation<&MainWindow::start_drag>},
    {"plugin:window|toggle_maximize",             RunsOn::main_thread, window_operation<&MainWindow::toggle_maximize>},
    {"plugin:window|internal_toggle_maximize",    RunsOn::main_thread, window_operation<&MainWindow::toggle_maximize>},
    {"plugin:window|minimize",                    RunsOn::main_thread, window_operation<&MainWindow::minimize>},
    {"plugin:window|close",                       RunsOn::main_thread, window_operation<&MainWindow::close>},
    {"plugin:window|set_title",                   RunsOn::main_thread, set_title},
    {"plugin:window|is_maximized",                RunsOn::main_thread, is_maximized},
    {"plugin:app|name",                           RunsOn::main_thread, app_name},
    {"plugin:app|version",                        RunsOn::main_thread, app_version},
    {"plugin:notification|is_permission_granted", RunsOn::main_thread, is_permission_granted},
    {"plugin:notification|request_permission",    RunsOn::main_thread, request_permission},
    {"plugin:notification|notify",                RunsOn::main_thread, notify},
});
// clang-format on

}  // namespace

bool dispatch_window_shell_command(AppHandle& app, Invoke invoke) {
    return run_command(kWindowShellCommands, app, std::move(invoke));
}

}  // namespace quenda
