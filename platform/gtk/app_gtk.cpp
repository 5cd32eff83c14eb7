/*
 * Builds the GTK and WebKitGTK side of the application: GtkNative implements NativeApp, and
 * build_application pairs one GtkNative with one AppCore, and neither is ever freed. Closures from
 * any thread reach the default main context through post, and termination signals and display loss
 * are turned into calls the core registered. create_window builds a web context with the core's
 * URI scheme and the bridge scripts, plus a top-level window holding the web view. It stores the
 * events object in events_, and every later GTK or WebKit callback receives the GtkNative as user
 * data and forwards to those events. Methods that act on the window or view use window_ and
 * webview_, which create_window sets and destroy_window clears.
 */
#include "platform/gtk/app_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "platform/bridge_script.h"
#include "platform/gtk/bridge_message.h"
#include "platform/gtk/display_lost.h"
#include "platform/gtk/handles.h"
#include "platform/gtk/services.h"

namespace quenda::gtk {
namespace {

// Runs a closure on the GTK main context; the closure is freed whether it runs or not.
struct Posted {
    // Owned by the heap Posted that post allocates; free_posted deletes both.
    std::function<void()> fn;
};

// Runs once: G_SOURCE_REMOVE drops the source, and GLib then calls free_posted with the same data.
gboolean run_posted(gpointer data) {
    run_posted_work(static_cast<Posted*>(data)->fn);
    return G_SOURCE_REMOVE;
}

// The destroy notify handed to g_main_context_invoke_full, called once the closure is no longer
// needed, whether or not it ran.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// What runs when the display is lost (Xlib passes no user data).
std::function<void()> display_lost_work;

// Hands the core's answer back to WebKit. The body moves onto the heap, and a GBytes points at its
// bytes without copying, deleting the AssetBytes when its last reference goes. That can happen
// after this function returns, because the memory stream keeps its own reference. Content type,
// header names and values are copied into std::string for the null-terminated text the C calls
// need.
void finish_scheme_request(WebKitURISchemeRequest* request, AssetResponse response) {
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
    // After the request is finished, the local owners release the stream, bytes and response;
    // WebKit holds its own references to what it still needs.
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// GTK's window with a WebKitGTK web view: the native hooks of the application core.
class GtkNative final : public NativeApp {
public:
    // gtk_init_check reports a display that cannot be opened by returning false, instead of ending
    // the process the way gtk_init does.
    bool open_display() override { return gtk_init_check(nullptr, nullptr); }

    void post(std::function<void()> fn) override {
        // A null context means the default main context. When the calling thread already owns that
        // context, GLib runs the closure immediately inside this call; otherwise it is queued at
        // default priority on the loop.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
    }
    void run_loop() override { gtk_main(); }
    void quit_loop() override { gtk_main_quit(); }

    // g_unix_signal_add delivers each signal through the main loop rather than inside the signal
    // handler, so end_request_ may do any work. G_SOURCE_CONTINUE keeps the source, so every later
    // SIGTERM, SIGINT or SIGHUP calls end_request_ again.
    void on_end_request(std::function<void()> fn) override {
        end_request_ = std::move(fn);
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            g_unix_signal_add(
                signal_number,
                [](gpointer self) -> gboolean {
                    static_cast<GtkNative*>(self)->end_request_();
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
    }
    // The captureless lambda reads the global when it runs, so a later call replaces the work that
    // fires.
    void on_display_lost(std::function<void()> fn) override {
        display_lost_work = std::move(fn);
        when_display_lost([] { display_lost_work(); });
    }

    NativeServices make_services(AppHandle& app) override {
        return {make_tray_service(app), make_notification_service(app), make_folder_dialog_service()};
    }

    void create_window(const NativeWindowSpec& spec, NativeWindowEvents& events) override;

    // Both pointers are cleared before destruction, so run_script becomes a no-op afterwards;
    // destroying the window also destroys the web view it contains.
    void destroy_window() override {
        GtkWindow* window = std::exchange(window_, nullptr);
        webview_ = nullptr;
        gtk_widget_destroy(GTK_WIDGET(window));
    }

    // Every case returns the result of a void GTK call; an action not listed does nothing.
    void act(WindowAction action) override {
        GtkWindow* w = window_;
        switch (action) {
            case WindowAction::show:
                return gtk_widget_show(GTK_WIDGET(w));
            case WindowAction::hide:
                return gtk_widget_hide(GTK_WIDGET(w));
            case WindowAction::unminimize:
                return gtk_window_deiconify(w);
            case WindowAction::focus:
                return gtk_window_present(w);
            case WindowAction::minimize:
                return gtk_window_iconify(w);
            case WindowAction::maximize:
                return gtk_window_maximize(w);
            case WindowAction::unmaximize:
                return gtk_window_unmaximize(w);
            case WindowAction::start_drag: {
                // From a copy of the last button press in the web view.
                if (!last_press_) return;
                // last_press_ only ever holds copies made in on_button_press, so reading it as a
                // button event is sound; the drag starts from that press's button, root position
                // and time.
                auto* press = reinterpret_cast<GdkEventButton*>(last_press_.get());
                return gtk_window_begin_move_drag(w, int(press->button), int(press->x_root), int(press->y_root),
                                                  press->time);
            }
        }
    }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    void set_icon(const RgbaImage& icon) override { gtk_window_set_icon(window_, pixbuf_from_rgba(icon).get()); }
    void resize(int width, int height) override { gtk_window_resize(window_, width, height); }
    void move(int x, int y) override { gtk_window_move(window_, x, y); }

    // Size comes from gtk_window_get_size and the frame from the GDK window's frame extents, which
    // include decorations. Borders are the frame minus the inner window, clamped at zero, and are
    // measured only once the widget is mapped: a frame 820 wide around a window 800 wide gives a
    // border_width of 20. Before realisation there is no GDK window, and the frame and borders
    // keep their defaults.
    NativeGeometry geometry() override {
        GtkWidget* widget = GTK_WIDGET(window_);
        NativeGeometry g;
        gtk_window_get_size(window_, &g.width, &g.height);
        g.scale = gtk_widget_get_scale_factor(widget);
        g.maximized = gtk_window_is_maximized(window_) != FALSE;
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            g.frame = LogicalRect{frame.x, frame.y, frame.width, frame.height};
            if (gtk_widget_get_mapped(widget)) {
                g.border_width = std::max(frame.width - gdk_window_get_width(gdk), 0);
                g.border_height = std::max(frame.height - gdk_window_get_height(gdk), 0);
            }
        }
        return g;
    }

    // Prefers the monitor holding the window. With no GDK window yet, it takes the primary
    // monitor, and failing both, the first monitor. Returns none only when the display reports no
    // monitor. The rectangle is the work area, which leaves out panels.
    std::optional<NativeMonitor> monitor() override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        return NativeMonitor{{area.x, area.y, area.width, area.height}, gdk_monitor_get_scale_factor(monitor)};
    }

    // No callback is passed, so the script's result and any error are dropped; before
    // create_window or after destroy_window this does nothing.
    void run_script(const std::string& script) override {
        if (webview_)
            webkit_web_view_evaluate_javascript(webview_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    }

    std::string origin_of(std::string_view uri) override {
        std::unique_ptr<WebKitSecurityOrigin, Releaser<webkit_security_origin_unref>> origin(
            webkit_security_origin_new_for_uri(std::string(uri).c_str()));
        if (!origin) return {};
        std::string text;
        if (const char* protocol = webkit_security_origin_get_protocol(origin.get())) {
            text = std::string(protocol) + "://";
            if (const char* host = webkit_security_origin_get_host(origin.get())) text += host;
            if (guint16 port = webkit_security_origin_get_port(origin.get())) {
                text += ':';
                text += std::to_string(port);
            }
        }
        return text;
    }

private:
    // Valid only after create_window: events_ is set there before any signal that uses it is
    // connected.
    static NativeWindowEvents& events_of(gpointer self) { return *static_cast<GtkNative*>(self)->events_; }

    // The callback may be copied and run later on another thread, so it shares a reference to the
    // request that keeps it alive until the answer is sent. A missing URI is passed on as an empty
    // string.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // The request goes with its answer, which may be made on another thread.
        events_of(self).on_asset_request(uri ? uri : "",
                                         [held = share_object(ref_object(request))](AssetResponse response) {
                                             finish_scheme_request(held.get(), std::move(response));
                                         });
    }
    // TRUE stops GTK's default handler, so the window is never destroyed here; closing is left
    // entirely to on_close_requested.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        events_of(self).on_close_requested();
        return TRUE;
    }
    // FALSE lets other handlers, GTK's own included, still see the configure event.
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
        events_of(self).on_configured(event->width, event->height);
        return FALSE;
    }
    // Keeps a copy of each press in the web view, replacing the previous one, for a later
    // start_drag. FALSE lets the web view still receive the click.
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
        static_cast<GtkNative*>(self)->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
        return FALSE;
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
        const char* uri = webkit_web_view_get_uri(view);
        events_of(self).on_page_address(uri ? uri : "");
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_COMMITTED) events_of(self).on_document_committed();
    }
    // Only navigation actions are checked; other decision types, and navigations with no URI, get
    // WebKit's default handling. A navigation the core refuses is ignored, and TRUE stops any
    // other handler from deciding it.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || events_of(self).allows_navigation(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Not owned; it points at the events object passed to create_window.
    NativeWindowEvents* events_ = nullptr;
    // Set at the end of create_window and cleared by destroy_window; most window methods
    // dereference it unchecked.
    GtkWindow* window_ = nullptr;
    // Owned by the window once added to it; kept here only for running scripts and reading its
    // state.
    WebKitWebView* webview_ = nullptr;
    // The latest button press in the web view; empty until the first one.
    GdkEventPtr last_press_;
    // Called by every termination signal source installed in on_end_request.
    std::function<void()> end_request_;
};

// Reading the message comes first, so the bridge receives the text whatever happens after it.
gboolean GtkNative::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
    const BridgeMessageText message = read_bridge_message(value);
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
        // WebKit's reply reference is still valid during the signal, so the refusal can use it
        // directly without the extra reference.
        webkit_script_message_reply_return_error_message(reply, "command message could not be read: std::bad_alloc");
        return TRUE;
    }
    // send has been moved into the call, so from here only the bridge answers this message. TRUE
    // marks the message as handled.
    events_of(self).on_script_message(message.text(), message.extent, std::move(send));
    return TRUE;
}

// Each window gets a new web context of its own rather than the default one. An empty scheme
// registers no handler; otherwise pages on that scheme count as secure and may make CORS requests.
void GtkNative::create_window(const NativeWindowSpec& spec, NativeWindowEvents& events) {
    events_ = &events;
    const WindowSpec& settings = spec.settings;

    // The local owner drops its reference when the function returns; the web view keeps the
    // context alive through its property.
    GObjectPtr<WebKitWebContext> web_context(webkit_web_context_new());
    if (!spec.scheme.empty()) {
        webkit_web_context_register_uri_scheme(web_context.get(), spec.scheme.c_str(), on_scheme_request, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, spec.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, spec.scheme.c_str());
    }

    // The relay lives in a script world of its own, injected into the top frame of the allowed
    // pages only: every frame can reach a handler of the main world.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeHandlerName,
                                                                           kBridgeWorld);
    // The detailed signal name limits delivery to messages sent to this handler name.
    const std::string message_signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
    g_signal_connect(content.get(), message_signal.c_str(), G_CALLBACK(on_message), this);
    // A null-terminated list with one pattern: both scripts run only on pages that match it.
    const char* allow_list[] = {spec.allow_pattern.c_str(), nullptr};
    using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
    // The relay goes into kBridgeWorld, while the page script runs in the main world with the
    // page's own code.
    UserScriptPtr relay(webkit_user_script_new_for_world(kBridgeRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                         allow_list, nullptr));
    UserScriptPtr page(webkit_user_script_new(kBridgePageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content.get(), relay.get());
    webkit_user_content_manager_add_script(content.get(), page.get());

    // The web context and content manager are passed at construction, which a WebKit web view
    // requires for its context.
    webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
    WebKitSettings* web_settings = webkit_web_view_get_settings(webview_);
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
    webkit_settings_set_enable_javascript(web_settings, settings.javascript);
    // A page brought back from the page cache keeps listeners that the bridge forgot when the
    // page was left; a desktop shell has no use for that cache.
    webkit_settings_set_enable_page_cache(web_settings, FALSE);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, int(settings.width), int(settings.height));
    // Size hints are set only when either minimum is given; a missing minimum becomes 0.
    if (settings.min_width || settings.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(settings.min_width.value_or(0));
        hints.min_height = int(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, settings.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
    if (spec.icon) gtk_window_set_icon(window, pixbuf_from_rgba(*spec.icon).get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview_));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    // window_ is set only after the window's signals are connected, so the window methods work
    // from here on.
    window_ = window;
    g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(webview_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    // Loading is asynchronous: scheme requests, policy decisions and load events arrive later
    // through the main loop.
    webkit_web_view_load_uri(webview_, spec.start_uri.c_str());
    // show_all shows the web view together with the window; a window that starts hidden is left
    // unshown.
    if (settings.visible) gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

// Returns the core on success; a failed build passes its error text through unchanged.
std::expected<AppCore*, std::string> build_application(AppBuilder builder) {
    // Both live until the process ends.
    auto* native = new GtkNative();
    auto* app = new AppCore(std::move(builder), *native);
    auto built = app->build();
    if (!built) return std::unexpected(built.error());
    return app;
}

}  // namespace quenda::gtk
