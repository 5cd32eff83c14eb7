#include "platform/gtk/app_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/bridge_script.h"
#include "platform/exit_codes.h"
#include "platform/folder_dialog.h"
#include "platform/gtk/display_lost.h"
#include "platform/gtk/handles.h"
#include "platform/gtk/services.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/stderr_line.h"
#include "platform/tasks.h"
#include "platform/tray.h"

extern char** environ;

namespace quenda::gtk {
namespace {

constexpr const char* kScheme = "quenda";
constexpr const char* kAppOrigin = "quenda://localhost";

// Runs a closure on the GTK main context; the closure is freed whether it runs or not.
struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    try {
        posted->fn();
    } catch (const std::exception& e) {
        // One failed piece of work must not end the event loop, and with it the program.
        std::fprintf(stderr, "[desktop] posted work failed: %s\n", e.what());
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The running application, for the lost-display handler (Xlib passes no user data).
Application* running_app = nullptr;

std::string origin_of(const std::string& uri) {
    std::unique_ptr<WebKitSecurityOrigin, Releaser<webkit_security_origin_unref>> origin(
        webkit_security_origin_new_for_uri(uri.c_str()));
    if (!origin) return {};
    std::string text;
    if (const char* protocol = webkit_security_origin_get_protocol(origin.get())) {
        text = std::string(protocol) + "://";
        if (const char* host = webkit_security_origin_get_host(origin.get())) text += host;
        if (guint16 port = webkit_security_origin_get_port(origin.get())) text += ":" + std::to_string(port);
    }
    return text;
}

}  // namespace

class Application final : public AppHandle, private MainWindow, private EventLoop, private AppLifecycle {
public:
    explicit Application(AppBuilder builder)
        : builder_(std::move(builder)),
          label_(builder_.identity.main_window.label),
          main_thread_(std::this_thread::get_id()),
          bridge_(*this, label_, builder_.permission, builder_.dispatcher, [this](const std::string& script) {
              if (webview_)
                  webkit_web_view_evaluate_javascript(webview_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr);
          }) {}

    ~Application() override = default;

    // Becomes the running instance, or hands this launch over to it and ends the process with
    // code 0. Needs no display.
    void take_single_instance();
    // Needs the display.
    std::expected<void, std::string> build();
    [[noreturn]] void run(std::function<void(AppHandle&, RunEvent)> on_run_event);

    // --- AppHandle ---------------------------------------------------------------------------
    StateStore& state() override { return state_; }
    const AppIdentity& identity() const override { return builder_.identity; }
    MainWindow& main_window() override { return *this; }
    EventLoop& loop() override { return *this; }
    AppLifecycle& lifecycle() override { return *this; }

    bool exists() override { return window_.load() != nullptr; }
    bool show() override {
        return window_op([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    bool unminimize() override {
        return window_op([](GtkWindow* w) { gtk_window_deiconify(w); });
    }
    bool set_focus() override {
        return window_op([](GtkWindow* w) { gtk_window_present(w); });
    }
    bool hide() override {
        return window_op([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    }
    bool center() override {
        return window_op([this](GtkWindow* w) { center_now(w); });
    }
    bool set_size(LogicalSize size) override {
        if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 || size.height < 1)
            return false;
        return window_op([this, size](GtkWindow* w) {
            const int width = static_cast<int>(std::lround(size.width)),
                      height = static_cast<int>(std::lround(size.height));
            gtk_window_resize(w, width, height);
            // The window takes the size only when the window system confirms it; until then its
            // own size queries answer the old one, so centring goes by what GTK will ask for.
            GdkRectangle wanted{0, 0, std::max(width, min_size_.width), std::max(height, min_size_.height)};
            pending_size_ = wanted;
        });
    }
    bool set_icon(RgbaImage icon) override {
        if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != std::size_t(icon.width) * icon.height * 4)
            return false;
        return window_op([icon](GtkWindow* w) { gtk_window_set_icon(w, pixbuf_from_rgba(icon).get()); });
    }
    bool set_title(std::string title) override {
        return window_op([title = std::move(title)](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }
    bool minimize() override {
        return window_op([](GtkWindow* w) { gtk_window_iconify(w); });
    }
    bool toggle_maximize() override {
        return window_op([](GtkWindow* w) {
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
        });
    }
    bool start_drag() override {
        return window_op([this](GtkWindow* w) {
            if (!last_press_) return;
            auto* press = reinterpret_cast<GdkEventButton*>(last_press_.get());
            gtk_window_begin_move_drag(w, int(press->button), int(press->x_root), int(press->y_root), press->time);
        });
    }
    bool close() override {
        return window_op([this](GtkWindow*) { request_close(); });
    }
    std::expected<bool, std::string> is_maximized() override {
        return window_query([](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; });
    }
    std::expected<PhysicalSize, std::string> inner_size() override {
        return window_query([](GtkWindow* w) {
            int width = 0, height = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            gtk_window_get_size(w, &width, &height);
            return PhysicalSize{std::uint32_t(width * scale), std::uint32_t(height * scale)};
        });
    }
    std::expected<PhysicalSize, std::string> outer_size() override {
        return window_query([](GtkWindow* w) {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            int width = 0, height = 0;
            if (gdk) {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk, &frame);
                width = frame.width, height = frame.height;
            } else {
                gtk_window_get_size(w, &width, &height);
            }
            return PhysicalSize{std::uint32_t(width * scale), std::uint32_t(height * scale)};
        });
    }
    std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override {
        auto result = window_query([](GtkWindow* w) -> std::optional<MonitorInfo> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            GdkMonitor* monitor =
                gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
            if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
            if (!monitor) return std::nullopt;
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            return MonitorInfo{double(scale), area.x * scale, area.y * scale,
                               PhysicalSize{std::uint32_t(area.width * scale), std::uint32_t(area.height * scale)}};
        });
        return result;
    }

    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) override {
        if (label != label_) return std::unexpected("no window with label " + std::string(label));
        if (!is_main_thread()) {
            if (!post([this, ev = std::string(event), payload = std::string(payload_json)] {
                    bridge_.emit(ev, payload);
                }))
                return std::unexpected(std::string("the event loop is not running"));
            return {};
        }
        bridge_.emit(event, payload_json);
        return {};
    }

    bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    bool post(std::function<void()> fn) override {
        if (loop_ended_.load()) return false;
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
        return true;
    }

    void request_exit(int code) override {
        exit_code_ = code;
        if (!post([this] { begin_exit(); })) exit_now(code);
    }

    [[noreturn]] void restart() override {
        if (guard_) guard_->release();
        if (!spawn_own_executable(builder_.argv)) write_stderr_line_now("failed to start the application again");
        exit_now(kExitSuccess);
    }

    [[noreturn]] void exit_now(int code) override {
        std::fflush(stdout);
        std::fflush(stderr);
#ifdef __SANITIZE_ADDRESS__
        __lsan_do_leak_check();  // _exit skips the check a sanitizer build makes at exit
#endif
        _exit(code);
    }

    std::expected<std::filesystem::path, std::string> resource_dir() override {
        auto exe = executable_path();
        if (!exe) return exe;
        return exe->parent_path();
    }
    std::expected<std::filesystem::path, std::string> executable_path() override {
        std::call_once(exe_once_, [this] { exe_ = own_executable(); });
        return exe_;
    }

    TrayService& tray() override { return *tray_; }
    NotificationService& notifications() override { return *notifications_; }
    FolderDialogService& dialogs() override { return *dialogs_; }

private:
    template <class F>
    bool window_op(F fn) {
        if (is_main_thread()) {
            GtkWindow* window = window_.load();
            if (!window) return false;
            fn(window);
            return true;
        }
        return post([this, fn] {
            if (GtkWindow* window = window_.load()) fn(window);
        });
    }

    template <class F>
    auto window_query(F fn) -> std::expected<decltype(fn(nullptr)), std::string> {
        using R = decltype(fn(nullptr));
        auto result = run_on_main_and_wait(*this, [this, fn]() -> std::expected<R, std::string> {
            GtkWindow* window = window_.load();
            if (!window) return std::unexpected("window " + label_ + " is gone");
            return fn(window);
        });
        if (!result) return std::unexpected(std::string("the event loop did not answer"));
        return *result;
    }

    // Centres the window, frame included, in its monitor's work area. A window larger than the
    // work area keeps its top left corner inside it, so its title bar stays reachable.
    void center_now(GtkWindow* w) {
        GdkRectangle area;
        if (!monitor_work_area(w, area)) return;
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        int frame_width = 0, frame_height = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)); gdk && gtk_widget_get_mapped(GTK_WIDGET(w))) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            frame_width = std::max(frame.width - gdk_window_get_width(gdk), 0);
            frame_height = std::max(frame.height - gdk_window_get_height(gdk), 0);
        }
        if (pending_size_) width = pending_size_->width, height = pending_size_->height;
        const int outer_width = width + frame_width, outer_height = height + frame_height;
        gtk_window_move(w, area.x + std::max((area.width - outer_width) / 2, 0),
                        area.y + std::max((area.height - outer_height) / 2, 0));
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
        auto* app = static_cast<Application*>(self);
        // The asked-for size has arrived: the window's own answer is right again.
        if (app->pending_size_ && event->width == app->pending_size_->width &&
            event->height == app->pending_size_->height)
            app->pending_size_.reset();
        return FALSE;
    }

    static bool monitor_work_area(GtkWindow* w, GdkRectangle& area) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return false;
        gdk_monitor_get_workarea(monitor, &area);
        return true;
    }

    void begin_exit() {
        if (exiting_) return;
        exiting_ = true;
        if (on_run_event_) on_run_event_(*this, RunEvent::ExitRequested);
        gtk_main_quit();
    }

    // --- window and web view ------------------------------------------------------------
    std::expected<void, std::string> create_main_window();
    void handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    bool request_close();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<Application*>(self)->request_close() ? TRUE : FALSE;
    }
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
        static_cast<Application*>(self)->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
        return FALSE;
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<Application*>(self)->handle_script_message(value, reply);
        return TRUE;
    }
    // The origin of the page shown, worked out once per address rather than per call.
    static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
        auto* app = static_cast<Application*>(self);
        const char* uri = webkit_web_view_get_uri(view);
        app->bridge_.page_changed(uri ? uri : "",
                                  uri && !app->app_origin_.empty() && origin_of(uri) == app->app_origin_);
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        // A new document has no listeners yet.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        static_cast<Application*>(self)->bridge_.document_committed();
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A file dropped onto the window must not replace the application's page.
        if (uri && g_str_has_prefix(uri, "file:")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void finish_scheme_request(WebKitURISchemeRequest* request, AssetResponse response);

    AppBuilder builder_;
    std::string label_;  // of the one window
    StateStore state_;
    std::thread::id main_thread_;
    std::string app_origin_;
    std::unique_ptr<SingleInstanceGuard> guard_;
    std::unique_ptr<TrayService> tray_;
    std::unique_ptr<NotificationService> notifications_;
    std::unique_ptr<FolderDialogService> dialogs_;
    // Read from any thread (has_window, posted operations); written on the main thread only.
    std::atomic<GtkWindow*> window_{nullptr};
    WebKitWebView* webview_ = nullptr;
    GdkRectangle min_size_{0, 0, 0, 0};         // only width and height are used
    std::optional<GdkRectangle> pending_size_;  // asked for, not yet confirmed
    GdkEventPtr last_press_;
    Bridge bridge_;
    std::function<void(AppHandle&, RunEvent)> on_run_event_;
    // Makes the answers that are too large to make on the main loop.
    WorkerPool asset_workers_{"asset-worker", 2};
    std::atomic<bool> loop_ended_{false};
    bool exiting_ = false;
    int exit_code_ = 0;
    std::once_flag exe_once_;
    std::expected<std::filesystem::path, std::string> exe_ = std::unexpected(std::string("unresolved"));
};

void Application::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<Application*>(self);
    const char* uri_text = webkit_uri_scheme_request_get_uri(request);
    const std::string_view uri = uri_text ? uri_text : "";
    const AssetResolver& assets = app->builder_.assets;
    // Answering at once costs less than the trip to another thread and back, for every file
    // that is quick to make; only large ones would hold up the main loop.
    if (assets.is_quick && assets.is_quick(uri, app->app_origin_)) {
        finish_scheme_request(request, assets.resolve(uri, app->app_origin_));
        return;
    }
    auto held = share_object(ref_object(request));
    const bool posted = app->asset_workers_.post([app, held, uri = std::string(uri)]() mutable {
        auto response = std::make_shared<AssetResponse>(app->builder_.assets.resolve(uri, app->app_origin_));
        // The request goes with the answer: its last reference goes on the main loop.
        app->post([held = std::move(held), response] { finish_scheme_request(held.get(), std::move(*response)); });
    });
    if (!posted) finish_scheme_request(request, assets.resolve(uri, app->app_origin_));
}

void Application::finish_scheme_request(WebKitURISchemeRequest* request, AssetResponse response) {
    auto* body = new AssetBytes(std::move(response.body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<AssetBytes*>(p); }, body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), gssize(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(reply.get(), guint(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(reply.get(), std::string(response.content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

std::expected<void, std::string> Application::create_main_window() {
    const WindowSpec& spec = builder_.identity.main_window;
    if (!spec.create) return {};

    GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new());
    if (!builder_.development_build) {
        webkit_web_context_register_uri_scheme(web_context.get(), kScheme, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    }

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeHandlerName,
                                                                           kBridgeWorld);
    g_signal_connect(content.get(), "script-message-with-reply-received::quenda", G_CALLBACK(on_message), this);
    // URL patterns carry no port: the native origin check below tells ports apart.
    std::string allow = app_origin_.substr(0, app_origin_.find(':', app_origin_.find("://") + 3)) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
    UserScriptPtr relay(webkit_user_script_new_for_world(kBridgeRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                         allow_list, nullptr));
    UserScriptPtr page(webkit_user_script_new(kBridgePageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content.get(), relay.get());
    webkit_user_content_manager_add_script(content.get(), page.get());

    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
    WebKitSettings* web_settings = webkit_web_view_get_settings(webview_);
    webkit_settings_set_enable_developer_extras(web_settings, spec.devtools);
    webkit_settings_set_enable_javascript(web_settings, spec.javascript);
    // A page brought back from the page cache keeps listeners that the bridge forgot when the
    // page was left; a desktop shell has no use for that cache.
    webkit_settings_set_enable_page_cache(web_settings, FALSE);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, int(spec.width), int(spec.height));
    if (spec.min_width || spec.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(spec.min_width.value_or(0));
        hints.min_height = int(spec.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        min_size_.width = hints.min_width;
        min_size_.height = hints.min_height;
    }
    gtk_window_set_decorated(window, spec.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
    if (const auto& icon = builder_.identity.window_icon) gtk_window_set_icon(window, pixbuf_from_rgba(*icon).get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview_));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    window_.store(window);
    g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webview_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    // A development build shows the front end's development server and never reads the table.
    std::string start = builder_.development_build ? builder_.identity.development_url : app_origin_ + "/" + spec.url;
    webkit_web_view_load_uri(webview_, start.c_str());
    if (spec.visible) gtk_widget_show_all(GTK_WIDGET(window));
    return {};
}

bool Application::request_close() {
    CloseRequest request;
    if (builder_.close_listener) builder_.close_listener(*this, label_, request);
    if (request.close_prevented) return true;
    // Nothing kept it open: the window goes away for good.
    GtkWindow* window = window_.exchange(nullptr);
    webview_ = nullptr;
    bridge_.page_closed();
    gtk_widget_destroy(GTK_WIDGET(window));
    return true;
}

void Application::handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    // Nothing may unwind into WebKit's C frames. Once handed to the bridge, every failure of the
    // call answers it there; without the memory to hand it over, it is refused here (the relay
    // script adds the call's id).
    Bridge::Reply send;
    try {
        // The reply is released with the last copy of the sender.
        std::shared_ptr<WebKitScriptMessageReply> keep(webkit_script_message_reply_ref(reply),
                                                       Releaser<webkit_script_message_reply_unref>());
        send = [keep](std::string answer) {
            // The answer travels as the text of the reply's error: a plain string needs no
            // script context on this side, and the relay script unwraps it.
            webkit_script_message_reply_return_error_message(keep.get(), answer.c_str());
        };
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "command message could not be read: std::bad_alloc");
        return;
    }
    bridge_.receive(text ? text.get() : "", std::move(send));
}

void Application::take_single_instance() {
    // Messages are posted to the default main context, which queues them until the loop runs.
    auto guard =
        acquire_single_instance(builder_.identity.identifier, [this](std::vector<std::string> args, std::string cwd) {
            post([this, args = std::move(args), cwd = std::move(cwd)] {
                if (builder_.on_second_instance) builder_.on_second_instance(*this, args, cwd);
            });
        });
    if (guard.role == SingleInstanceRole::handed_over) exit_now(kExitSuccess);
    if (guard.role == SingleInstanceRole::unguarded && !guard.problem.empty())
        std::fprintf(stderr, "%s\n", guard.problem.c_str());
    guard_ = std::move(guard.guard);
}

std::expected<void, std::string> Application::build() {
    if (builder_.development_build) {
        const std::string& dev_url = builder_.identity.development_url;
        app_origin_ = dev_url.empty() ? "" : origin_of(dev_url);
    } else {
        app_origin_ = kAppOrigin;
    }

    if (builder_.register_state) builder_.register_state(state_);
    tray_ = make_tray_service(*this);
    notifications_ = make_notification_service(*this);
    dialogs_ = make_folder_dialog_service();
    return create_main_window();
}

void Application::run(std::function<void(AppHandle&, RunEvent)> on_run_event) {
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
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal_number,
            [](gpointer self) -> gboolean {
                static_cast<Application*>(self)->request_exit(kExitSuccess);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    // A lost display ends the process at once. The exit run event comes first (it stops the
    // backend), and the line after it never waits: a full stderr must not keep the backend alive.
    running_app = this;
    when_display_lost([] {
        if (running_app->on_run_event_) running_app->on_run_event_(*running_app, RunEvent::Exit);
        write_stderr_line_now("lost the connection to the display");
    });
    if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
    gtk_main();
    loop_ended_ = true;
    if (on_run_event_) on_run_event_(*this, RunEvent::Exit);
    exit_now(exit_code_);
}

std::expected<Application*, std::string> build_application(AppBuilder builder) {
    auto* app = new Application(std::move(builder));  // lives until the process ends
    // The guard comes before the display: a second launch hands over and ends here whether or
    // not it could open one (a terminal over ssh, a service, a launcher without DISPLAY).
    app->take_single_instance();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    auto built = app->build();
    if (!built) return std::unexpected(built.error());
    return app;
}

void run_application(Application* app, std::function<void(AppHandle&, RunEvent)> on_run_event) {
    app->run(std::move(on_run_event));
}

}  // namespace quenda::gtk
