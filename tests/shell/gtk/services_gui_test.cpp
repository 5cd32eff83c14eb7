// The desktop services against the real platform: the indicator and its menu read and
// clicked over com.canonical.dbusmenu as a tray host does, libnotify against a fake
// notification server, the GTK folder dialog driven by xdotool, and gio opening the MCP
// settings file with a test handler. Runs under tests/support/run-gui.sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/shell/gtk/gtk_test_app.h"
#include "tests/support/services_fixture.h"

namespace quenda::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets a Variant release its GVariant reference when it goes out of scope.
struct GVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, GVariantDeleter>;

// Opened once, on first use, and kept for the whole run; it is a new connection apart from the
// process's shared session connection, and MESSAGE_BUS_CONNECTION registers it with the bus so it
// can call named services.
GDBusConnection* session_bus() {
    static GDBusConnection* bus = [] {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* c =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        g_free(address);
        return c;
    }();
    return bus;
}

// A blocking call on the test's own connection. Calls into this process must come from a
// worker thread while the main loop runs.
std::expected<Variant, std::string> call(const std::string& dest, const std::string& path, const char* iface,
                                         const char* method, GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    // Waits up to 60 seconds; a null reply_type leaves the reply's type unchecked.
    GVariant* reply = g_dbus_connection_call_sync(session_bus(), dest.c_str(), path.c_str(), iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    // On failure the GError's message becomes the error text and the GError is freed.
    if (!reply) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    // The Variant takes over the reply's reference.
    return Variant(reply);
}

// The fake notification server and StatusNotifierWatcher, in a process of their own.
class FakeServices {
public:
    // Starts the helper with its standard output on a pipe and waits up to 60 seconds for it to
    // write text starting with "ready" before returning; failures are recorded as test failures,
    // not thrown.
    explicit FakeServices(std::vector<std::string> flags) {
        int out[2];
        // O_CLOEXEC keeps both ends out of the child; the dup2 below hands it only the write end,
        // as its standard output.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {FAKE_DBUS_SERVICES};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        // Reading at most 15 of the 16 bytes keeps a terminating zero for the string built below.
        char buffer[16] = {};
        // Only the first read is looked at, so "ready" must arrive in it; a timeout, an error or
        // end of file leaves ready false.
        const bool ready = ::poll(&p, 1, 60000) == 1 && ::read(out[0], buffer, sizeof buffer - 1) > 0;
        ::close(out[0]);
        EXPECT_TRUE(ready && std::string(buffer).starts_with("ready")) << "the fake D-Bus services did not start";
    }
    ~FakeServices() { quit(); }

    std::expected<Variant, std::string> control(const char* method, GVariant* params, const char* reply_type) {
        return call("app.quenda.test.FakeServices", "/app/quenda/test", "app.quenda.test.Control", method, params,
                    reply_type);
    }
    // Asks the helper to quit, waits up to 30 seconds for it to end and kills it otherwise; with
    // pid_ at -1 it does nothing, so the destructor after an explicit quit has no effect.
    void quit() {
        if (pid_ <= 0) return;
        (void)control("Quit", nullptr, nullptr);
        int status = 0;
        // waitpid with WNOHANG returns 0 while the child still runs and nonzero once it is reaped
        // or the call fails.
        if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 30s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    struct Notification {
        guint32 id;
        std::string app_name, icon, summary, body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints;  // string hints only
    };
    std::vector<Notification> notifications() {
        std::vector<Notification> out;
        // Each entry holds an id, application name, icon, summary, body, action list and hint map;
        // a failed call gives an empty list.
        auto reply = control("Notifications", nullptr, "(a(ussssasa{sv}))");
        if (!reply) return out;
        GVariantIter* list;
        g_variant_get(reply->get(), "(a(ussssasa{sv}))", &list);
        guint32 id;
        const gchar *app, *icon, *summary, *body;
        GVariantIter *actions, *hints;
        // g_variant_iter_loop frees the previous round's nested iterators itself; the &s strings
        // are borrowed, so they are copied into the Notification before the next round.
        while (g_variant_iter_loop(list, "(u&s&s&s&sasa{sv})", &id, &app, &icon, &summary, &body, &actions, &hints)) {
            Notification n{id, app, icon, summary, body, {}, {}};
            const gchar* action;
            while (g_variant_iter_loop(actions, "&s", &action)) n.actions.push_back(action);
            const gchar* key;
            GVariant* value;
            // Hints of any other type are dropped.
            while (g_variant_iter_loop(hints, "{&sv}", &key, &value))
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                    n.hints[key] = g_variant_get_string(value, nullptr);
            out.push_back(std::move(n));
        }
        // Only the outer iterator from g_variant_get needs freeing here.
        g_variant_iter_free(list);
        return out;
    }
    // The items the fake watcher has had registered, each as text holding a bus name followed by
    // an object path.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        auto reply = control("Items", nullptr, "(as)");
        if (!reply) return out;
        GVariantIter* it;
        g_variant_get(reply->get(), "(as)", &it);
        const gchar* item;
        while (g_variant_iter_loop(it, "&s", &item)) out.push_back(item);
        g_variant_iter_free(it);
        return out;
    }

private:
    pid_t pid_ = -1;
};

// --- tray --------------------------------------------------------------------------------

// A tray host's view of one StatusNotifierItem and its dbusmenu.
struct TrayHost {
    std::string bus_name, item_path, menu_path;
    // Refilled by each layout call; a later entry with the same label replaces an earlier one's
    // id.
    std::map<std::string, gint32> ids;  // label -> dbusmenu id

    // Splits at the first slash, so ":1.5/Item" gives bus ":1.5" and path "/Item"; the menu path
    // then comes from the item's Menu property.
    explicit TrayHost(const std::string& item) {
        const auto slash = item.find('/');
        bus_name = item.substr(0, slash);
        item_path = item.substr(slash);
        menu_path = property("Menu");
    }
    // Reads one StatusNotifierItem property through org.freedesktop.DBus.Properties; strings and
    // object paths come back as text, other types as "<other>" and failures as "<error: ...>".
    std::string property(const char* name) {
        auto r = call(bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (!r) return "<error: " + r.error() + ">";
        GVariant* v;
        // The unpacked inner variant is a new reference, released once its text is copied.
        g_variant_get(r->get(), "(v)", &v);
        std::string out =
            g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                ? g_variant_get_string(v, nullptr)
                : "<other>";
        g_variant_unref(v);
        return out;
    }
    // The top-level entry at index, or "" when there is none.
    std::string entry(std::size_t index) {
        auto all = layout();
        return index < all.size() ? all[index] : "";
    }
    // Top-level entries as "label", "label (disabled)" or "-".
    std::vector<std::string> layout() {
        std::vector<std::string> out;
        // Asks for the tree from root id 0, with depth -1 for every level and an empty property
        // list for every property.
        auto r = call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        // A failure yields a one-entry list holding the error, so a comparison against it fails
        // and shows why.
        if (!r) return {"<error: " + r.error() + ">"};
        // Child 1 of the reply is the root item; its child 2 holds the top-level items, each boxed
        // in a variant.
        Variant layout(g_variant_get_child_value(r->get(), 1));  // (ia{sv}av)
        Variant root(g_variant_get_child_value(layout.get(), 2));
        ids.clear();
        for (gsize i = 0; i < g_variant_n_children(root.get()); ++i) {
            Variant boxed(g_variant_get_child_value(root.get(), i));
            Variant child(g_variant_get_variant(boxed.get()));
            gint32 id;
            GVariant* props;
            GVariant* children;
            g_variant_get(child.get(), "(i@a{sv}@av)", &id, &props, &children);
            GVariantDict dict;
            g_variant_dict_init(&dict, props);
            const gchar* type = nullptr;
            const gchar* label = nullptr;
            // enabled and visible count as true when the item does not send them.
            gboolean enabled = TRUE, visible = TRUE;
            g_variant_dict_lookup(&dict, "type", "&s", &type);
            g_variant_dict_lookup(&dict, "label", "&s", &label);
            g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
            g_variant_dict_lookup(&dict, "visible", "b", &visible);
            // Hidden items get no entry and no id, so they neither count toward entry indexes nor
            // can be clicked.
            if (visible) {
                if (type && std::string(type) == "separator") {
                    out.push_back("-");
                } else {
                    const std::string text = label ? label : "";
                    ids[text] = id;
                    // For example a disabled "0 sessions running" reads "0 sessions running
                    // (disabled)", while ids keeps the plain label.
                    out.push_back(text + (enabled ? "" : " (disabled)"));
                }
            }
            g_variant_dict_clear(&dict);
            // The @ formats gave new references to the property map and the children, released
            // here along with the dict.
            g_variant_unref(props);
            g_variant_unref(children);
        }
        return out;
    }
    // Refreshes ids from the current layout, then sends a dbusmenu clicked event with zero data
    // and timestamp; true means the call returned, not that anything handled it, and an unknown
    // label gives false.
    bool click(const std::string& label) {
        layout();
        auto it = ids.find(label);
        if (it == ids.end()) return false;
        return call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u), nullptr)
            .has_value();
    }
};

struct TrayGui : ::testing::Test {
    GtkTestApp app;

    void build(bool with_update) {
        auto built = build_tray(app, with_update);
        ASSERT_TRUE(built.has_value()) << built.error();
    }
    TrayMenuState& menu() { return *app.state().try_get<TrayMenuState>(); }
    // The shared update state that the app's constructor registered.
    std::shared_ptr<UpdateState> updates() { return *app.state().try_get<std::shared_ptr<UpdateState>>(); }

    // Polls the host's view until it matches while the main loop runs.
    template <class T, class F>
    bool host_sees(TrayHost& host, F read, const T& expected) {
        // Each poll reads the host's view on a worker, because the D-Bus call is answered by this
        // process's main loop, which the outer pump keeps running between polls.
        return app.pump_until([&] { return app.on_worker([&] { return read(host); }) == expected; }, 60s);
    }
    void click(TrayHost& host, const std::string& label) {
        // The assertion covers only the delivery of the Event call; what the click does is checked
        // by the caller.
        ASSERT_TRUE(app.on_worker([&] { return host.click(label); })) << label;
    }
};

TEST_F(TrayGui, IndicatorMenuReadAndClickedOverDbusmenu) {
    FakeServices fake({"--watcher"});
    build(true);
    // Registration is asynchronous, so the watcher's item list is polled until it is not empty.
    ASSERT_TRUE(app.pump_until([&] { return !fake.items().empty(); }, 60s)) << "the indicator never registered";
    TrayHost host = app.on_worker([&] { return TrayHost(fake.items().front()); });

    // The layout with the update entry: entries 0, 1 and 5 are the version, status and
    // session-count lines.
    const std::vector<std::string> initial = {"Quenda Code v0.0.76",
                                              "Status: Healthy (disabled)",
                                              "Check for Updates...",
                                              "-",
                                              "New Session",
                                              "0 sessions running (disabled)",
                                              "-",
                                              "Settings",
                                              "-",
                                              "Quit"};
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.layout(); }, initial))
        << ::testing::PrintToString(app.on_worker([&] { return host.layout(); }));
    EXPECT_EQ(app.on_worker([&] { return host.property("Id"); }), "tarvo-code");
    EXPECT_EQ(app.on_worker([&] { return host.property("Title"); }), "Quenda Code");
    EXPECT_EQ(app.on_worker([&] { return host.property("XAyatanaLabel"); }), "");
    const std::string icon_name = app.on_worker([&] { return host.property("IconName"); });
    const std::string icon_dir = app.on_worker([&] { return host.property("IconThemePath"); });
    // The icon is looked up as IconName plus .png inside IconThemePath, a folder only its owner
    // may read, write or enter.
    EXPECT_TRUE(fs::exists(fs::path(icon_dir) / (icon_name + ".png"))) << icon_dir << " " << icon_name;
    EXPECT_EQ(fs::status(icon_dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // Each click reaches the handler once; disabled lines deliver nothing. Events are
    // handled in order, so a later enabled click shows the earlier ones have been handled.
    struct Case {
        std::string label;
        std::string drained;
    };
    // clang-format off
    const Case cases[] = {
        {"New Session", R"([{"type":"new-session"}])"},
        {"Settings", R"([{"type":"open-settings"}])"},
        {"Check for Updates...", R"([{"type":"check-for-updates"}])"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The two disabled lines are clicked first; had either delivered an action, the drained
        // JSON would hold more than the one expected.
        click(host, "Status: Healthy");
        click(host, "0 sessions running");
        click(host, c.label);
        std::string drained;
        // drain_json empties the queue, so the loop keeps the first non-empty result.
        ASSERT_TRUE(app.pump_until([&] { return (drained = app.drain_json()) != "[]"; }, 60s)) << c.label;
        EXPECT_EQ(drained, c.drained);
    }
    // The version entry acts on the window only: it must add exactly three recorded window
    // operations and queue no action.
    const auto before = app.ops().size();
    click(host, "Quenda Code v0.0.76");
    ASSERT_TRUE(app.pump_until([&] { return app.ops().size() == before + 3; }, 60s));
    EXPECT_EQ(app.drain_json(), "[]");
    click(host, "Quit");
    ASSERT_TRUE(app.pump_until([&] { return !app.exits().empty(); }, 60s));
    // Quit asks for exit code 0 through request_exit, which only records it, so the test goes on.
    EXPECT_EQ(app.exits(), std::vector<int>{0});
    // Three emitted events in all after the three delivered actions; the version line and Quit
    // added none.
    EXPECT_EQ(app.events().size(), 3u);

    // The front end reports hub health and sessions.
    ASSERT_TRUE(set_tray_status(app, menu(), updates(), false, 3).has_value());
    // Entries 1 and 5 are the status and session-count lines while the update entry is present.
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.entry(1) + "|" + h.entry(5); },
        std::string("Status: Hub Disconnected (disabled)|3 sessions running (disabled)")));
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.property("Title"); }, std::string("Quenda Code \u2014 3 sessions running")));
    // The indicator's label shows the session count; at zero below it goes empty and the title
    // loses its suffix.
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.property("XAyatanaLabel"); }, std::string("3")));
    ASSERT_TRUE(set_tray_status(app, menu(), updates(), true, 1).has_value());
    // One session takes the singular form.
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.entry(5); }, std::string("1 session running (disabled)")));
    ASSERT_TRUE(set_tray_status(app, menu(), updates(), true, 0).has_value());
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.property("XAyatanaLabel"); }, std::string("")));
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.property("Title"); }, std::string("Quenda Code")));

    // An update-status change as the publisher makes it: from a worker, each change awaited.
    app.on_worker([&] {
        UpdateStatus checking;
        checking.state = UpdatePhase::checking;
        EXPECT_TRUE(menu().status_item->set_text(tray_status_text(checking, true)).has_value());
        EXPECT_TRUE(menu().update_item->set_text(update_item_label(checking)).has_value());
        EXPECT_TRUE(menu().update_item->set_enabled(false).has_value());
        return 0;
    });
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.entry(1) + "|" + h.entry(2); },
        std::string("Status: Checking for Updates (disabled)|Checking for Updates... (disabled)")));
    // The disabled update entry is clicked before Settings; since clicks are handled in order,
    // draining only open-settings shows it delivered nothing.
    click(host, "Checking for Updates...");
    click(host, "Settings");
    std::string drained;
    ASSERT_TRUE(app.pump_until([&] { return (drained = app.drain_json()) != "[]"; }, 60s));
    EXPECT_EQ(drained, R"([{"type":"open-settings"}])") << "the disabled update entry delivered a click";
}

TEST_F(TrayGui, IndicatorThatDidNotRegisterIsMadeAgain) {
    // With the first registration refused, an indicator must still appear, answer and carry the
    // status set below.
    FakeServices fake({"--watcher", "--refuse-first-item"});
    build(false);
    ASSERT_TRUE(app.pump_until([&] { return !fake.items().empty(); }, 60s)) << "the indicator never registered";
    TrayHost host = app.on_worker([&] { return TrayHost(fake.items().front()); });
    EXPECT_EQ(app.on_worker([&] { return host.property("Id"); }), "tarvo-code");
    ASSERT_TRUE(set_tray_status(app, menu(), updates(), true, 2).has_value());
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.property("XAyatanaLabel"); }, std::string("2")));
    // Without the update entry the layout is one shorter, so the session line is entry 4.
    EXPECT_TRUE(host_sees(
        host, [](TrayHost& h) { return h.entry(4); }, std::string("2 sessions running (disabled)")));
    click(host, "Settings");
    std::string drained;
    ASSERT_TRUE(app.pump_until([&] { return (drained = app.drain_json()) != "[]"; }, 60s));
    EXPECT_EQ(drained, R"([{"type":"open-settings"}])");
}

// Runs true to completion and returns its pid, which then belongs to no running process unless the
// system reuses it.
pid_t dead_pid() {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST_F(TrayGui, RunsWithoutAStatusNotifierHost) {
    // Icon folders of processes that are gone are swept; live ones and links stay.
    const fs::path runtime = g_get_user_runtime_dir();
    // dead and link take the pids of two finished processes, and link is made a symlink to a
    // folder elsewhere whose content must survive the sweep.
    const fs::path dead = runtime / ("quenda-tray-" + std::to_string(dead_pid()));
    // The test process's parent is alive while the test runs, so its folder must stay.
    const fs::path live = runtime / ("quenda-tray-" + std::to_string(::getppid()));
    const fs::path link = runtime / ("quenda-tray-" + std::to_string(dead_pid()));
    TempDir elsewhere;
    for (const auto& dir : {dead, live}) {
        fs::create_directories(dir);
        std::ofstream(dir / "tarvo-code-icon-1.png") << "x";
    }
    std::ofstream(elsewhere.path / "keep.png") << "x";
    fs::create_directory_symlink(elsewhere.path, link);

    // The sweep happens while the tray is built, and this process's own icon folder is made then.
    build(false);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live / "tarvo-code-icon-1.png"));
    EXPECT_TRUE(fs::exists(elsewhere.path / "keep.png"));
    EXPECT_TRUE(fs::exists(runtime / ("quenda-tray-" + std::to_string(::getpid()))));

    app.pump_for(300ms);
    ASSERT_TRUE(set_tray_status(app, menu(), updates(), false, 2).has_value());
    app.pump_for(200ms);
    // The tray was built without the update entry, so there is none to change.
    EXPECT_EQ(menu().update_item, nullptr);
    EXPECT_TRUE(app.tray().tray_by_id("tarvo-code") != nullptr);
}

// --- notifications -----------------------------------------------------------------------

struct NotificationsGui : ::testing::Test {
    GtkTestApp app;

    // Waits up to 60 seconds for a queued action; on timeout it returns "[]", which makes the
    // caller's comparison fail visibly.
    std::string drained_after_activity() {
        std::string drained;
        app.pump_until([&] { return (drained = app.drain_json()) != "[]"; }, 60s);
        return drained;
    }
};

TEST_F(NotificationsGui, ShownThroughTheServerAndActivatedOrDismissed) {
    FakeServices fake({"--notifications"});
    // The summary, session id and sound name are given with surrounding whitespace and come out
    // trimmed; the body's quotes and non-ASCII mark pass through unchanged.
    ASSERT_TRUE(show_session_notification(app, "  Build finished\n", "All \"green\" ✓", " s-1 ", " bell ").has_value());
    auto shown = fake.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Quenda Code");
    EXPECT_EQ(shown[0].icon, "quenda-code");
    EXPECT_EQ(shown[0].summary, "Build finished");
    EXPECT_EQ(shown[0].body, "All \"green\" ✓");
    // Actions come as key and label pairs: default and open-session, both labelled Open.
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open", "open-session", "Open"}));
    EXPECT_EQ(shown[0].hints["desktop-entry"], "app.quenda.code");
    EXPECT_EQ(shown[0].hints["sound-name"], "bell");

    // A click on the body.
    ASSERT_TRUE(fake.control("InvokeAction", g_variant_new("(us)", shown[0].id, "default"), nullptr).has_value());
    EXPECT_EQ(drained_after_activity(), R"([{"type":"open-session","sessionId":"s-1"}])");
    // The queued action also emits one desktop-action-pending event to the main window, with a
    // null payload.
    EXPECT_EQ(app.events(), std::vector<std::string>{"main desktop-action-pending null"});

    // "Open", from a development build: no application id, no sound.
    app.executable = "/work/main/target/debug/quenda-code";
    ASSERT_TRUE(show_session_notification(app, "t", "b", "s-2", std::nullopt).has_value());
    shown = fake.notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FALSE(shown[1].hints.contains("desktop-entry"));
    EXPECT_FALSE(shown[1].hints.contains("sound-name"));
    ASSERT_TRUE(fake.control("InvokeAction", g_variant_new("(us)", shown[1].id, "open-session"), nullptr).has_value());
    EXPECT_EQ(drained_after_activity(), R"([{"type":"open-session","sessionId":"s-2"}])");

    // Dismissed and expired queue nothing; a later activation shows they were handled.
    ASSERT_TRUE(show_session_notification(app, "t", "b", "s-3", std::nullopt).has_value());
    ASSERT_TRUE(show_session_notification(app, "t", "b", "s-4", std::nullopt).has_value());
    ASSERT_TRUE(show_session_notification(app, "t", "b", "s-5", std::nullopt).has_value());
    shown = fake.notifications();
    ASSERT_EQ(shown.size(), 5u);
    // Close reason 2 is a dismissal by the user and reason 1 an expiry.
    ASSERT_TRUE(fake.control("Close", g_variant_new("(uu)", shown[2].id, 2u), nullptr).has_value());
    ASSERT_TRUE(fake.control("Close", g_variant_new("(uu)", shown[3].id, 1u), nullptr).has_value());
    ASSERT_TRUE(fake.control("InvokeAction", g_variant_new("(us)", shown[4].id, "default"), nullptr).has_value());
    EXPECT_EQ(drained_after_activity(), R"([{"type":"open-session","sessionId":"s-5"}])");
    // The extra pumping shows that neither the dismissal nor the expiry queues anything late.
    app.pump_for(200ms);
    EXPECT_EQ(app.drain_json(), "[]");
}

TEST_F(NotificationsGui, NoServerOnTheBus) {
    auto r = show_session_notification(app, "t", "b", "s", std::nullopt);
    ASSERT_FALSE(r.has_value());
    // The error carries a fixed prefix and some detail after it.
    EXPECT_TRUE(r.error().starts_with("failed showing notification: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("failed showing notification: ").size());
}

TEST_F(NotificationsGui, ServerLeavingEndsTheWaitWithALine) {
    FakeServices fake({"--notifications"});
    StderrCapture err;
    ASSERT_TRUE(show_session_notification(app, "t", "b", "s", std::nullopt).has_value());
    // The service watches the server's name on the shared session connection; a watch of our
    // own set up later on it sees the name after the service's has.
    bool seen = false;
    // seen is set once the server's name appears to this later watch; no vanished handler is
    // needed.
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer seen) { *static_cast<bool*>(seen) = true; }, nullptr,
        &seen, nullptr);
    ASSERT_TRUE(app.pump_until([&] { return seen; }, 60s)) << "the notification server's name never showed";
    // The watch only served to wait for the name, so it is dropped before the server quits.
    g_bus_unwatch_name(watch);
    fake.quit();
    const std::string line =
        "[notification] failed waiting for a notification response: the notification server left the session bus\n";
    EXPECT_TRUE(app.pump_until([&] { return err.text().find(line) != std::string::npos; }, 60s)) << err.text();
    app.pump_for(100ms);
    const std::string text = err.text();
    // find and rfind agree only when the line appears exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line per notification";
    EXPECT_EQ(app.drain_json(), "[]");
}

// --- folder dialog -----------------------------------------------------------------------

// The folder dialog this process shows, once it is mapped; else nullptr.
GtkWindow* shown_folder_dialog() {
    // Keeps the last mapped file chooser among the toplevels; only the list is freed, not the
    // windows in it.
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
}

// The dialog's location entry once it has the keyboard focus; else nullptr.
GtkEntry* focused_entry(GtkWindow* dialog) {
    // A null dialog gives null, so this can take shown_folder_dialog's result directly.
    GtkWidget* focus = dialog ? gtk_window_get_focus(dialog) : nullptr;
    return focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) && gtk_widget_has_focus(focus)
               ? GTK_ENTRY(focus)
               : nullptr;
}

// What the user typed into the entry: its text without a completion the entry has selected.
std::string typed_text(GtkEntry* entry) {
    const std::string text = gtk_entry_get_text(entry);
    gint start = 0, end = 0;
    // A selection running to the text's end is the completion, so the text is cut at its start,
    // converted from characters to bytes; for example "/tmp/wo" typed with "rk" completed and
    // selected gives a selection from 7 to 9 and the result "/tmp/wo".
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end) && end == gtk_entry_get_text_length(entry))
        return std::string(text, 0, g_utf8_offset_to_pointer(text.c_str(), start) - text.c_str());
    return text;
}

struct FolderDialogGui : ::testing::Test {
    GtkTestApp app;
    TempDir dir;

    // Runs xdotool on a worker while the dialog keeps running on the main loop.
    void user(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        // The program must exit with 0; otherwise the failure prints the full argument list.
        EXPECT_EQ(app.on_worker([&] { return run_program(args); }), 0) << ::testing::PrintToString(args);
    }
    GtkWindow* wait_for_dialog(const char* what, std::function<bool(GtkWindow*)> ready) {
        GtkWindow* dialog = nullptr;
        // dialog is assigned inside the predicate, so it holds the window that passed.
        if (!app.pump_until([&] { return (dialog = shown_folder_dialog()) && ready(dialog); }, 60s)) {
            // The dialog's task can never finish: end here, not at the timeout.
            ADD_FAILURE() << "timed out waiting for " << what;
            // std::_Exit runs no destructors, so the pending future in pick, whose destructor
            // would wait for the task, is never reached.
            std::_Exit(1);
        }
        return dialog;
    }

    // Types the location as a user would. On a loaded machine the entry's completion, which
    // arrives while keys are still coming, can garble the text; a user then selects it all and
    // types again, and so does this.
    void type_location(const std::string& typed) {
        std::string seen;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // After a failed attempt, ctrl+a selects the whole entry so the next typing replaces
            // it.
            if (attempt > 0) user({"key", "ctrl+a"});
            user({"type", "--delay", "20", typed});
            const bool matched = app.pump_until(
                [&] {
                    // The entry is read on every poll, and seen keeps the last text for the
                    // failure message.
                    GtkEntry* entry = focused_entry(shown_folder_dialog());
                    if (entry) seen = typed_text(entry);
                    return entry && seen == typed;
                },
                20s);
            if (matched) return;
        }
        ADD_FAILURE() << "the location entry shows \"" << seen << "\" after typing \"" << typed << "\" three times";
        std::_Exit(1);
    }

    // Picks through the real dialog while xdotool plays the user, each step once the dialog
    // shows it is ready for it: typed (ctrl+L, the text, Return) or, without text, Escape.
    std::optional<std::string> pick(std::optional<std::string> initial, std::optional<std::string> typed) {
        // pick_workspace_directory blocks until the dialog answers, so it runs on another thread
        // while this one pumps the main loop; answer.get below runs before initial, captured by
        // reference, goes out of scope.
        auto answer = std::async(std::launch::async, [&] { return pick_workspace_directory(app, initial); });
        wait_for_dialog("the folder dialog", [](GtkWindow*) { return true; });
        // Focuses the first visible window of this process, of any class, and waits until the
        // focus has moved.
        user({"search", "--sync", "--onlyvisible", "--pid", std::to_string(::getpid()), "--class", ".", "windowfocus",
              "--sync", "%1"});
        // Keys are sent only once the dialog holds the toplevel focus, so they reach it.
        wait_for_dialog("the keyboard focus in the folder dialog",
                        [](GtkWindow* d) { return gtk_window_has_toplevel_focus(d); });
        if (typed) {
            // ctrl+L opens the dialog's location entry, whose focus is awaited before typing.
            user({"key", "ctrl+l"});
            wait_for_dialog("the location entry", [](GtkWindow* d) { return focused_entry(d) != nullptr; });
            type_location(*typed);
            user({"key", "Return"});
        } else {
            user({"key", "Escape"});
        }
        if (!app.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s)) {
            ADD_FAILURE() << "the dialog did not answer";
            std::_Exit(1);
        }
        // The next pick must not find this dialog while it goes away.
        EXPECT_TRUE(app.pump_until([&] { return shown_folder_dialog() == nullptr; }, 60s)) << "the dialog stayed";
        return answer.get();
    }
};

TEST_F(FolderDialogGui, TypedFolderIsAnsweredAndEscapeCancels) {
    // A folder name with a space, picked by typing its absolute path.
    const fs::path chosen = dir.path / "work space";
    fs::create_directories(chosen);
    fs::create_directories(dir.path / "start");
    // The start folder is given with surrounding spaces and a newline.
    auto picked = pick("  " + (dir.path / "start").string() + "\n", chosen.string());
    EXPECT_EQ(picked, chosen.string());

    // A relative name is taken inside the start folder, so the dialog opened there.
    fs::create_directories(dir.path / "start/inner");
    picked = pick(" " + (dir.path / "start").string(), "inner");
    EXPECT_EQ(picked, (dir.path / "start/inner").string());

    // Escape cancels, and the answer is empty.
    EXPECT_EQ(pick(std::nullopt, std::nullopt), std::nullopt);
}

// --- MCP settings file opened by a real gio ----------------------------------------------

TEST(McpGui, GioOpensTheFileWithItsDefaultHandler) {
    TempDir dir;
    const fs::path marker = dir.path / "opened";
    const fs::path handler = dir.path / "handler.sh";
    {
        // The handler writes its argument to a temporary file and renames it, so the marker never
        // appears half written.
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker.string() << ".tmp'\nmv '"
                               << marker.string() << ".tmp' '" << marker.string() << "'\n";
    }
    fs::permissions(handler, fs::perms::owner_all);
    fs::create_directories(dir.path / "data/applications");
    fs::create_directories(dir.path / "config");
    // A desktop entry for the handler, which mimeapps.list below makes the default for JSON and
    // plain text.
    std::ofstream(dir.path / "data/applications/quenda-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Quenda test handler\nExec=" << handler.string()
        << " %f\nMimeType=application/json;text/plain;\nNoDisplay=true\n";
    std::ofstream(dir.path / "config/mimeapps.list")
        << "[Default Applications]\napplication/json=quenda-test-handler.desktop\n"
           "text/plain=quenda-test-handler.desktop\n";

    ::setenv("HOME", (dir.path / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    // With these unset, the settings path falls back to the one under HOME checked below.
    for (const char* name : {"TARVO_MCP_SETTINGS_PATH", "TARVO_DATA_DIR", "TARVO_DIR"}) ::unsetenv(name);

    // The handler is started asynchronously, so its marker is polled for up to 60 seconds.
    auto path = open_mcp_settings_file();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, (dir.path / "home/.tarvo/data/settings/tarvo_mcp_settings.json").string());
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 60s)) << "the handler was not started";
    std::ifstream in(marker);
    std::stringstream opened;
    opened << in.rdbuf();
    // The handler receives the settings file's path through %f.
    EXPECT_EQ(opened.str(), *path);
}

}  // namespace
}  // namespace quenda::testing
