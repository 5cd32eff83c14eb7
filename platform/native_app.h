#pragma once
// What a platform port implements beneath the portable application core (platform/app_core.h):
// the event loop, one native window with its web view, and the monitors. The hooks act and
// report, nothing more; every decision (when the process ends, what a close does, which page may
// call, where the window is centred) is the core's. All but post are called on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/asset_response.h"
#include "platform/bridge.h"
#include "platform/folder_dialog.h"
#include "platform/notifications.h"
#include "platform/tray.h"

namespace quenda {

// The window's actions that take no argument.
enum class WindowAction { show, hide, unminimize, focus, minimize, maximize, unmaximize, start_drag };

// In the window system's logical pixels.
struct LogicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct NativeGeometry {
    int width = 0;  // the window's own size, as the window system last confirmed it
    int height = 0;
    int scale = 1;                     // physical pixels per logical one
    std::optional<LogicalRect> frame;  // the window with its frame, once it has a native surface
    int border_width = 0;              // what the frame adds to the surface, once the window is shown
    int border_height = 0;
    bool maximized = false;
};

struct NativeMonitor {
    LogicalRect work_area;
    int scale = 1;
};

// The window "main" to create, as the core decided it.
struct NativeWindowSpec {
    const WindowSpec& settings;
    const std::optional<RgbaImage>& icon;
    std::string scheme;         // serves the application's own pages; empty: none (a development build)
    std::string start_uri;      // loaded at once
    std::string allow_pattern;  // the bridge's scripts go into top-frame pages that match it
};

// Answers one request of the scheme; on the main thread.
using AssetFinish = std::function<void(AssetResponse)>;

// What the window and its web view report to the core, on the main thread.
class NativeWindowEvents {
public:
    virtual ~NativeWindowEvents() = default;

    // The window's close button.
    virtual void on_close_requested() = 0;
    // The window system confirmed a size (logical pixels).
    virtual void on_configured(int width, int height) = 0;
    // One message of the page's bridge script, whole or cut (platform/bridge.h); reply carries
    // the answer text back.
    virtual void on_script_message(std::string_view text, MessageExtent extent, Bridge::Reply reply) noexcept = 0;
    // The address of the page shown changed ("" for none).
    virtual void on_page_address(std::string_view uri) = 0;
    // A new document is committed.
    virtual void on_document_committed() = 0;
    // Whether the page may navigate to uri.
    virtual bool allows_navigation(std::string_view uri) = 0;
    // A request for one of the scheme's addresses.
    virtual void on_asset_request(std::string_view uri, AssetFinish finish) = 0;
};

// The services a port offers the shell.
struct NativeServices {
    std::unique_ptr<TrayService> tray;
    std::unique_ptr<NotificationService> notifications;
    std::unique_ptr<FolderDialogService> dialogs;
};

class NativeApp {
public:
    virtual ~NativeApp() = default;

    // --- event loop and process -------------------------------------------------------------
    // Connects to the display; false when there is none.
    virtual bool open_display() = 0;
    // Queues fn on the main loop, from any thread and before the loop runs too; fn is freed
    // whether it runs or not, and run with run_posted_work.
    virtual void post(std::function<void()> fn) = 0;
    // Runs the loop on this thread until quit_loop.
    virtual void run_loop() = 0;
    virtual void quit_loop() = 0;
    // fn runs on the loop each time the session asks the process to end (a terminal's Ctrl+C too).
    virtual void on_end_request(std::function<void()> fn) = 0;
    // fn runs, off the loop, when the display is lost; then the process ends with kExitDisplayLost.
    virtual void on_display_lost(std::function<void()> fn) = 0;
    virtual NativeServices make_services(AppHandle& app) = 0;

    // --- window "main" and its web view -------------------------------------------------------
    virtual void create_window(const NativeWindowSpec& spec, NativeWindowEvents& events) = 0;
    virtual void destroy_window() = 0;
    virtual void act(WindowAction action) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_icon(const RgbaImage& icon) = 0;
    virtual void resize(int width, int height) = 0;
    virtual void move(int x, int y) = 0;
    virtual NativeGeometry geometry() = 0;
    // The monitor the window is on (before it has one, the primary, else the first); none
    // without monitors.
    virtual std::optional<NativeMonitor> monitor() = 0;
    virtual void run_script(const std::string& script) = 0;
    // The origin of an address as the web engine reads it ("scheme://host[:port]"); "" for none.
    virtual std::string origin_of(std::string_view uri) = 0;
};

// Runs one piece of posted work; one that fails is reported, and the loop goes on.
void run_posted_work(const std::function<void()>& fn);

}  // namespace quenda
