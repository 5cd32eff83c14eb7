/*
 * Starts the desktop program. It prepares the standard streams, the backend state and the launch
 * folders, then builds the generated context on a helper thread with an 8 MiB stack. Next it
 * configures an AppBuilder with permission checks, the command dispatcher, asset lookup, state
 * registration, setup and close handling, and runs the GTK application. Any failure before the run
 * loop writes a line to standard error and exits with kExitStartupFailure.
 */
#include "shell/src/entry.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "platform/exit_codes.h"
#include "platform/gtk/app_gtk.h"
#include "platform/standard_streams.h"
#include "platform/stderr_line.h"
#include "platform/tasks.h"
#include "shell/dispatch.h"
#include "shell/lifecycle.h"
#include "shell/services.h"
#include "shell/setup.h"
#include "shell/startup.h"
#include "updates/update_state.h"

namespace quenda {

void start_desktop_app(int argc, char** argv, EntryOptions options) {
    prepare_standard_streams();
    auto backend = std::make_shared<DesktopBackendState>();
    std::string launch_cwd = read_launch_cwd();
    std::string workspace_root = discover_workspace_root(launch_cwd);

    // Lives until the process ends (this function never returns), as the application does.
    std::optional<GeneratedContext> context;
    std::string failure;
    auto thread = run_on_thread_and_wait("generated-context", 0x800000, [&] {
        try {
            // An exception is caught and its text kept, leaving context empty for the check below.
            context.emplace(options.build_context(embedded_frontend_table()));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // No application exists yet, so no handle is passed.
    if (!thread)
        stop_for_unstarted_thread(nullptr, *backend, "unable to create thread with 8MiB stack: " + thread.error());
    if (!context) {
        write_stderr_line_now("the generated context failed during its creation: " + failure);
        std::exit(kExitStartupFailure);
    }
    // Every closure below shares this pointer rather than copying the context.
    const GeneratedContext* generated = &*context;

    AppBuilder builder;
    builder.argv.assign(argv, argv + argc);
    builder.development_build = options.development_build;
    builder.identity = app_identity(*generated);
    builder.permission = [generated](std::string_view command, const CallOrigin& origin) {
        return generated->command_authority.check_call(command, origin);
    };
    builder.dispatcher = dispatch_call;
    builder.assets = {
        .resolve =
            [generated](std::string_view uri, std::string_view app_origin) {
                return resolve_asset_request(*generated->assets, uri, app_origin);
            },
        .is_quick =
            [generated](std::string_view uri, std::string_view app_origin) {
                return asset_request_size(*generated->assets, uri, app_origin) <= kQuickAssetBytes;
            },
    };
    builder.on_second_instance = on_second_instance;
    // Registers the states that setup_app later reads back without checks.
    builder.register_state = [backend, generated](StateStore& store) {
        store.manage<GeneratedContextRef>(generated);
        store.manage<std::shared_ptr<DesktopBackendState>>(backend);
        store.manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        store.manage<DesktopActionState>();
    };
    // setup_app takes the strings by value, so each call gets copies of the captured folders.
    builder.setup = [launch_cwd = std::move(launch_cwd), workspace_root = std::move(workspace_root)](AppHandle& app) {
        return setup_app(app, launch_cwd, workspace_root);
    };
    builder.close_listener = handle_close_request;

    auto app = gtk::build_application(std::move(builder));
    if (!app) {
        write_stderr_line_now("error while building the application: " + app.error());
        std::exit(kExitStartupFailure);
    }
    (*app)->run(on_run_event);
}

}  // namespace quenda
