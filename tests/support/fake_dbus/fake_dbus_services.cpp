// Fake desktop services on the session bus, for integration tests run under run-gui.sh.
//
//   fake-dbus-services [--notifications] [--watcher [--refuse-first-item]]
//
// --notifications owns org.freedesktop.Notifications: it records every Notify call and emits
//   ActionInvoked / NotificationClosed when told to.
// --watcher owns org.kde.StatusNotifierWatcher with a host registered, so indicators
//   register their StatusNotifierItem with it instead of falling back to a GtkStatusIcon.
// --refuse-first-item makes the watcher answer the first registration with an error.
//
// Control interface "app.quenda.test.Control" at /app/quenda/test:
//   Notifications() -> a(ussssasa{sv})  id, app_name, app_icon, summary, body, actions, hints
//   InvokeAction(u id, s action)        ActionInvoked, then NotificationClosed reason 2
//   Close(u id, u reason)               NotificationClosed
//   Items() -> as                       registered items as "<bus name><object path>"
//   Quit()                              releases the names and exits
// Prints "ready" on standard output once every name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Introspection data for the standard notification interface. export_object registers only the
// first interface of a document, so each of these three documents holds exactly one interface.
const char* kNotificationsXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// The test-side control surface, exported whatever the flags are.
const char* kControlXml = R"xml(
<node>
  <interface name="app.quenda.test.Control">
    <method name="Notifications"><arg type="a(ussssasa{sv})" direction="out"/></method>
    <method name="InvokeAction"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Close"><arg type="u" direction="in"/><arg type="u" direction="in"/></method>
    <method name="Items"><arg type="as" direction="out"/></method>
    <method name="Quit"/>
  </interface>
</node>)xml";

// Passed as user data to every method, property and name callback, so all of them read and change
// this one instance on the main loop's thread.
struct Server {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    // Each entry is a sunk reference that is released at the end of main; entries are never
    // removed, so closed notifications stay listed.
    std::vector<GVariant*> notifications;  // (ussssasa{sv}), owned
    std::vector<std::string> items;
    guint32 next_id = 1;
    // Counts names requested but not yet acquired; "ready" is printed when it falls back to zero.
    int names_pending = 0;
    // One-shot: cleared by the first refused registration.
    bool refuse_first_item = false;
};

// Every signal goes out from the notifications object path and interface, including those
// triggered through the control interface; the flush sends them before the caller's reply is
// queued.
void emit(Server* s, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(s->bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, args, nullptr);
    g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
}

void on_notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* s = static_cast<Server*>(data);
    if (std::strcmp(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"actions", "body", "sound", nullptr};
        g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (std::strcmp(method, "Notify") == 0) {
        const gchar *app_name, *icon, *summary, *body;
        guint32 replaces;
        GVariant *actions, *hints;
        gint32 timeout;
        // The &s strings borrow from params, while the @ values come back as owned references.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        // With replaces 0 a fresh id is taken: the first two calls get 1 and 2, and next_id
        // becomes 3. A later call with replaces 1 answers 1, leaves next_id at 3, and still
        // appends a second entry with id 1.
        const guint32 id = replaces ? replaces : s->next_id++;
        // g_variant_ref_sink turns the new tuple's floating reference into the one this vector
        // owns.
        s->notifications.push_back(
            g_variant_ref_sink(g_variant_new("(ussss@as@a{sv})", id, app_name, icon, summary, body, actions, hints)));
        // The tuple now holds its own references to actions and hints, so the ones from
        // g_variant_get are dropped.
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
    } else if (std::strcmp(method, "CloseNotification") == 0) {
        guint32 id;
        g_variant_get(params, "(u)", &id);
        g_dbus_method_invocation_return_value(call, nullptr);
        // The reply is returned before the signal. The stored entry stays, and the reason sent is
        // 3, where InvokeAction sends 2.
        emit(s, "NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(ssss)", "fake-notifications", "quenda-tests", "1", "1.2"));
    }
}

void on_watcher_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* s = static_cast<Server*>(data);
    const gchar* service;
    // Every method declared on this interface takes one string, so the string is read before the
    // method is checked.
    g_variant_get(params, "(&s)", &service);
    // The refused item is not recorded, and a retry then succeeds.
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0 && s->refuse_first_item) {
        s->refuse_first_item = false;
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "refused for the test");
    } else if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        // Items register with their object path (on the caller's connection) or a bus name.
        std::string item =
            service[0] == '/' ? std::string(sender) + service : std::string(service) + "/StatusNotifierItem";
        s->items.push_back(item);
        g_dbus_method_invocation_return_value(call, nullptr);
        // Sent on the connection the call came in on, without the flush that emit performs.
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    } else {
        // RegisterStatusNotifierHost is accepted without recording anything.
        g_dbus_method_invocation_return_value(call, nullptr);
    }
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
    auto* s = static_cast<Server*>(data);
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (auto& item : s->items) g_variant_builder_add(&b, "s", item.c_str());
        return g_variant_builder_end(&b);
    }
    // True regardless of any RegisterStatusNotifierHost call.
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // ProtocolVersion, and any other property name, reads as 0.
    return g_variant_new_int32(0);
}

void on_control_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* call, gpointer data) {
    auto* s = static_cast<Server*>(data);
    if (std::strcmp(method, "Notifications") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ussssasa{sv})"));
        // The builder takes its own reference to each stored tuple, so the vector keeps its
        // ownership.
        for (auto* n : s->notifications) g_variant_builder_add_value(&b, n);
        g_dbus_method_invocation_return_value(call, g_variant_new("(a(ussssasa{sv}))", &b));
    } else if (std::strcmp(method, "InvokeAction") == 0) {
        guint32 id;
        const gchar* action;
        g_variant_get(params, "(u&s)", &id, &action);
        // Both signals are flushed before the method reply, so the caller is sent them ahead of
        // its answer.
        emit(s, "ActionInvoked", g_variant_new("(us)", id, action));
        emit(s, "NotificationClosed", g_variant_new("(uu)", id, 2u));
        g_dbus_method_invocation_return_value(call, nullptr);
    } else if (std::strcmp(method, "Close") == 0) {
        guint32 id, reason;
        g_variant_get(params, "(uu)", &id, &reason);
        // The reason is passed through unchanged, and the stored entry is kept.
        emit(s, "NotificationClosed", g_variant_new("(uu)", id, reason));
        g_dbus_method_invocation_return_value(call, nullptr);
    } else if (std::strcmp(method, "Items") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (auto& item : s->items) g_variant_builder_add(&b, "s", item.c_str());
        g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &b));
    } else if (std::strcmp(method, "Quit") == 0) {
        g_dbus_method_invocation_return_value(call, nullptr);
        // The reply is flushed before the loop stops, so the caller gets its answer even though
        // the process exits right after.
        g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
        g_main_loop_quit(s->loop);
    }
}

// Parses the XML, registers its first interface at path with the Server as user data, and ends the
// process with status 1 on any failure.
void export_object(Server* s, const char* xml, const char* path, const GDBusInterfaceVTable* vtable) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node || !g_dbus_connection_register_object(s->bus, path, node->interfaces[0], vtable, s, nullptr, &error)) {
        std::fprintf(stderr, "fake-dbus-services: cannot export %s: %s\n", path, error ? error->message : "?");
        std::exit(1);
    }
    g_dbus_node_info_unref(node);
}

void own(Server* s, const char* name) {
    // The count rises before each request and falls in the acquired callback, so "ready" is
    // printed once, after the last of the up to three names.
    ++s->names_pending;
    g_bus_own_name_on_connection(
        s->bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* server = static_cast<Server*>(data);
            if (--server->names_pending == 0) {
                std::printf("ready\n");
                std::fflush(stdout);
            }
        },
        [](GDBusConnection*, const gchar* lost, gpointer) {
            // With DO_NOT_QUEUE, a name already held by another process lands here instead of
            // waiting in the queue.
            std::fprintf(stderr, "fake-dbus-services: could not own %s\n", lost);
            std::exit(1);
        },
        s, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    bool notifications = false, watcher = false, refuse_first_item = false;
    // Any unknown argument ends the process with status 2; --refuse-first-item is accepted without
    // --watcher, but then nothing reads it.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--notifications") == 0) notifications = true;
        else if (std::strcmp(argv[i], "--watcher") == 0) watcher = true;
        else if (std::strcmp(argv[i], "--refuse-first-item") == 0) refuse_first_item = true;
        else {
            std::fprintf(stderr, "usage: %s [--notifications] [--watcher [--refuse-first-item]]\n", argv[0]);
            return 2;
        }
    }
    Server s;
    s.refuse_first_item = refuse_first_item;
    GError* error = nullptr;
    // One connection serves every export and every name; on failure error is set, and the message
    // reads it.
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s.bus) {
        std::fprintf(stderr, "fake-dbus-services: no session bus: %s\n", error->message);
        return 1;
    }
    s.loop = g_main_loop_new(nullptr, FALSE);

    static const GDBusInterfaceVTable notifications_vtable = {on_notifications_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable watcher_vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
    static const GDBusInterfaceVTable control_vtable = {on_control_call, nullptr, nullptr, {}};
    // Objects are exported before any name is requested, so every object is already in place when
    // "ready" is printed.
    export_object(&s, kControlXml, "/app/quenda/test", &control_vtable);
    if (notifications) export_object(&s, kNotificationsXml, "/org/freedesktop/Notifications", &notifications_vtable);
    if (watcher) export_object(&s, kWatcherXml, "/StatusNotifierWatcher", &watcher_vtable);

    // The control name is always owned, so names_pending starts at between one and three.
    own(&s, "app.quenda.test.FakeServices");
    if (notifications) own(&s, "org.freedesktop.Notifications");
    if (watcher) own(&s, "org.kde.StatusNotifierWatcher");

    // Returns only after a Quit call on the control interface.
    g_main_loop_run(s.loop);
    g_main_loop_unref(s.loop);
    // Releases the references that the Notify handler sank.
    for (auto* n : s.notifications) g_variant_unref(n);
    g_object_unref(s.bus);
    return 0;
}
