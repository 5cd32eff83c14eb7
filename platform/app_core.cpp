#include "platform/app_core.h"

#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "platform/exit_codes.h"
#include "platform/process.h"
#include "platform/stderr_line.h"

namespace quenda {

void run_posted_work(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // One failed piece of work must not end the event loop, and with it the program.
        std::fprintf(stderr, "[desktop] posted work failed: %s\n", e.what());
    }
}

ProcessHooks system_process_hooks() {
    return {
        .acquire_single_instance =
            [](std::string_view identifier, SecondInstanceCallback on_second_instance) {
                return acquire_single_instance(identifier, std::move(on_second_instance));
            },
        .start_again = spawn_own_executable,
        .end =
            [](int code) {
                std::fflush(stdout);
                std::fflush(stderr);
#ifdef __SANITIZE_ADDRESS__
                __lsan_do_leak_check();  // _exit skips the check a sanitizer build makes at exit
#endif
                _exit(code);
            },
    };
}

AppCore::AppCore(AppBuilder builder, NativeApp& native, ProcessHooks process)
    : builder_(std::move(builder)),
      native_(native),
      process_(std::move(process)),
      label_(builder_.identity.main_window.label),
      main_thread_(std::this_thread::get_id()),
      bridge_(*this, label_, builder_.permission, builder_.dispatcher, [this](const std::string& script) {
          if (window_open_.load()) native_.run_script(script);
      }) {}

std::expected<void, std::string> AppCore::build() {
    // The guard comes before the display: a second launch hands over and ends here whether or
    // not it could open one (a terminal over ssh, a service, a launcher without DISPLAY).
    take_single_instance();
    if (!native_.open_display()) return std::unexpected(std::string("cannot open the display"));

    if (builder_.development_build) {
        const std::string& dev_url = builder_.identity.development_url;
        app_origin_ = dev_url.empty() ? "" : native_.origin_of(dev_url);
    } else {
        app_origin_ = kAppOrigin;
    }
    if (builder_.register_state) builder_.register_state(state_);
    services_ = native_.make_services(*this);
    create_main_window();
    return {};
}

void AppCore::take_single_instance() {
    // Messages are posted to the main loop, which queues them until it runs.
    auto guard = process_.acquire_single_instance(builder_.identity.identifier,
                                                  [this](std::vector<std::string> args, std::string cwd) {
                                                      post([this, args = std::move(args), cwd = std::move(cwd)] {
                                                          if (builder_.on_second_instance)
                                                              builder_.on_second_instance(*this, args, cwd);
                                                      });
                                                  });
    if (guard.role == SingleInstanceRole::handed_over) exit_now(kExitSuccess);
    if (guard.role == SingleInstanceRole::unguarded && !guard.problem.empty()) write_stderr_line_now(guard.problem);
    guard_ = std::move(guard.guard);
}

void AppCore::create_main_window() {
    const WindowSpec& spec = builder_.identity.main_window;
    if (!spec.create) return;
    if (spec.min_width || spec.min_height) {
        min_width_ = int(spec.min_width.value_or(0));
        min_height_ = int(spec.min_height.value_or(0));
    }
    // URL patterns carry no port: the page's own origin is checked natively, ports included.
    std::string allow = app_origin_.substr(0, app_origin_.find(':', app_origin_.find("://") + 3)) + "/*";
    // A development build shows the front end's development server and never reads the table.
    std::string start = builder_.development_build ? builder_.identity.development_url : app_origin_ + "/" + spec.url;
    native_.create_window(
        NativeWindowSpec{
            .settings = spec,
            .icon = builder_.identity.window_icon,
            .scheme = builder_.development_build ? "" : kAppScheme,
            .start_uri = std::move(start),
            .allow_pattern = std::move(allow),
        },
        *this);
    window_open_.store(true);
}

void AppCore::run(std::function<void(AppHandle&, RunEvent)> on_run_event) {
    on_run_event_ = std::move(on_run_event);
    if (builder_.setup) {
        auto ok = builder_.setup(*this);
        if (!ok) {
            write_stderr_line_now("error while running the application: setup failed: " + ok.error());
            exit_now(kExitStartupFailure);
        }
    }
    // Ending the session (or Ctrl+C in a terminal) is an exit request like Quit, so the
    // backend is stopped on the way out.
    native_.on_end_request([this] { request_exit(kExitSuccess); });
    // A lost display ends the process at once. The exit run event comes first (it stops the
    // backend), and the line after it never waits: a full stderr must not keep the backend alive.
    native_.on_display_lost([this] {
        if (on_run_event_) on_run_event_(*this, RunEvent::Exit);
        write_stderr_line_now("lost the connection to the display");
    });
    if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
    native_.run_loop();
    loop_ended_ = true;
    if (on_run_event_) on_run_event_(*this, RunEvent::Exit);
    exit_now(exit_code_);
}

std::expected<void, std::string> AppCore::emit_to(std::string_view label, std::string_view event,
                                                  std::string_view payload_json) {
    if (label != label_) return std::unexpected("no window with label " + std::string(label));
    if (!is_main_thread()) {
        if (!post([this, ev = std::string(event), payload = std::string(payload_json)] { bridge_.emit(ev, payload); }))
            return std::unexpected(std::string("the event loop is not running"));
        return {};
    }
    bridge_.emit(event, payload_json);
    return {};
}

bool AppCore::post(std::function<void()> fn) {
    if (loop_ended_.load()) return false;
    native_.post(std::move(fn));
    return true;
}

void AppCore::request_exit(int code) {
    exit_code_ = code;
    if (!post([this] { begin_exit(); })) exit_now(code);
}

void AppCore::begin_exit() {
    if (exiting_) return;
    exiting_ = true;
    if (on_run_event_) on_run_event_(*this, RunEvent::ExitRequested);
    native_.quit_loop();
}

void AppCore::restart() {
    if (guard_) guard_->release();
    if (!process_.start_again(builder_.argv)) write_stderr_line_now("failed to start the application again");
    exit_now(kExitSuccess);
}

void AppCore::exit_now(int code) {
    process_.end(code);
    std::abort();  // the hook does not return
}

std::expected<std::filesystem::path, std::string> AppCore::resource_dir() {
    auto exe = executable_path();
    if (!exe) return exe;
    return exe->parent_path();
}

std::expected<std::filesystem::path, std::string> AppCore::executable_path() {
    std::call_once(exe_once_, [this] { exe_ = own_executable(); });
    return exe_;
}

// --- what the web view reports -------------------------------------------------------------

void AppCore::on_script_message(std::string_view text, MessageExtent extent, Bridge::Reply reply) noexcept {
    bridge_.receive(text, extent, std::move(reply));
}

// The origin of the page shown, worked out once per address rather than per call.
void AppCore::on_page_address(std::string_view uri) {
    const bool own = !uri.empty() && !app_origin_.empty() && native_.origin_of(uri) == app_origin_;
    bridge_.page_changed(std::string(uri), own);
}

// A new document has no listeners yet.
void AppCore::on_document_committed() { bridge_.document_committed(); }

// A file dropped onto the window must not replace the application's page.
bool AppCore::allows_navigation(std::string_view uri) { return !uri.starts_with("file:"); }

void AppCore::on_asset_request(std::string_view uri, AssetFinish finish) {
    const AssetResolver& assets = builder_.assets;
    // Answering at once costs less than the trip to another thread and back, for every file
    // that is quick to make; only large ones would hold up the main loop.
    if (assets.is_quick && assets.is_quick(uri, app_origin_)) {
        finish(assets.resolve(uri, app_origin_));
        return;
    }
    AssetFinish unposted = finish;
    const bool posted = asset_workers_.post([this, finish = std::move(finish), uri = std::string(uri)]() mutable {
        auto response = std::make_shared<AssetResponse>(builder_.assets.resolve(uri, app_origin_));
        // The request goes with the answer: what holds it is let go on the main loop.
        post([finish = std::move(finish), response] { finish(std::move(*response)); });
    });
    if (!posted) unposted(assets.resolve(uri, app_origin_));
}

}  // namespace quenda
