// The tray on libayatana-appindicator3: a StatusNotifierItem whose GtkMenu is exported over
// com.canonical.dbusmenu (or a GtkStatusIcon when no StatusNotifier host is on the bus).
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/gtk/handles.h"
#include "platform/gtk/services.h"

namespace quenda::gtk {
namespace {

constexpr const char* kItemIdKey = "quenda-item-id";
constexpr const char* kMenuHandlerKey = "quenda-menu-handler";

std::string loop_refused() { return "the event loop did not accept the request"; }

template <class F>
std::expected<void, std::string> on_main(AppHandle& app, F fn) {
    auto done = run_on_main_and_wait(app.loop(), [fn = std::move(fn)]() mutable {
        fn();
        return true;
    });
    if (!done) return std::unexpected(loop_refused());
    return {};
}

class TrayItem final : public MenuItemHandle {
public:
    TrayItem(AppHandle& app, GtkWidget* item) : app_(app), item_(GTK_WIDGET(g_object_ref_sink(item))) {}

    std::expected<void, std::string> set_text(const std::string& text) override {
        return on_main(app_, [this, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(item_.get()), text.c_str()); });
    }
    std::expected<void, std::string> set_enabled(bool enabled) override {
        return on_main(app_, [this, enabled] { gtk_widget_set_sensitive(item_.get(), enabled); });
    }
    GtkWidget* widget() const { return item_.get(); }

private:
    AppHandle& app_;
    LoopObjectPtr<GtkWidget> item_;
};

class TrayMenuImpl final : public TrayMenu {
public:
    explicit TrayMenuImpl(GtkWidget* menu) : menu_(GTK_WIDGET(g_object_ref_sink(menu))) {}
    GtkWidget* widget() const { return menu_.get(); }

private:
    LoopObjectPtr<GtkWidget> menu_;
};

// The indicator's fallback icon looks its icon folder up in the default icon theme's search
// path and, when the folder is not listed, reads on past the end of that list (found by
// AddressSanitizer). Listed beforehand, the lookup stops at it.
void list_in_default_icon_search_path(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool listed = false;
    for (gint i = 0; i < count && !listed; ++i) listed = dir == path[i];
    g_strfreev(path);
    if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// What an indicator shows, kept so that it can be made again.
struct IndicatorLook {
    std::string id;
    std::string icon_dir;
    std::string icon_name;  // empty: no icon
    std::string title;
    std::string label;
};

class TrayIconImpl final : public TrayIcon {
public:
    TrayIconImpl(AppHandle& app, IndicatorLook look, GtkWidget* menu, GDBusConnection* bus)
        : app_(app), look_(std::move(look)), menu_(GTK_WIDGET(g_object_ref(menu))), bus_(bus) {
        create();
        check_source_ = g_timeout_add(kRegistrationCheckMs, check_registration, this);
    }
    ~TrayIconImpl() override {
        if (check_source_) g_source_remove(check_source_);
    }

    // The StatusNotifierItem protocol has no tooltip of its own; its title is the hover text.
    std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
        return on_main(app_, [this, tooltip] {
            look_.title = tooltip;
            app_indicator_set_title(indicator_.get(), tooltip.c_str());
        });
    }
    std::expected<void, std::string> set_title(const std::optional<std::string>& title) override {
        return on_main(app_, [this, title] {
            look_.label = title.value_or("");
            app_indicator_set_label(indicator_.get(), look_.label.c_str(), "");
        });
    }

private:
    static constexpr guint kRegistrationCheckMs = 2000;
    static constexpr int kRegistrationChecks = 3;

    void create() {
        indicator_.reset(app_indicator_new(look_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        AppIndicator* indicator = indicator_.get();
        if (!look_.icon_name.empty()) {
            list_in_default_icon_search_path(look_.icon_dir);
            app_indicator_set_icon_theme_path(indicator, look_.icon_dir.c_str());
            app_indicator_set_icon_full(indicator, look_.icon_name.c_str(), look_.id.c_str());
        }
        app_indicator_set_title(indicator, look_.title.c_str());
        if (!look_.label.empty()) app_indicator_set_label(indicator, look_.label.c_str(), "");
        app_indicator_set_menu(indicator, GTK_MENU(menu_.get()));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    // None when no watcher answers (nothing to register with; the indicator falls back).
    std::optional<bool> registered_with_watcher() {
        if (!bus_) return std::nullopt;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
        if (!reply) return std::nullopt;
        GVariant* raw_items = nullptr;
        g_variant_get(reply.get(), "(v)", &raw_items);
        GVariantPtr items(raw_items);
        // Watchers list an item as its owner's bus name followed by its object path.
        const std::string ours = g_dbus_connection_get_unique_name(bus_);
        bool found = false;
        if (g_variant_is_of_type(items.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
            GVariantIter it;
            g_variant_iter_init(&it, items.get());
            const gchar* item = nullptr;
            while (!found && g_variant_iter_next(&it, "&s", &item)) found = std::string_view(item).starts_with(ours);
        }
        return found;
    }

    // The indicator takes its watcher proxy from a bus connection that it opens on its own,
    // asynchronously; when the watcher's appearance is reported first, it never registers
    // and shows a fallback icon that no StatusNotifier host sees. Nor does it try again
    // when the watcher refused it. A new indicator registers.
    static gboolean check_registration(gpointer data) {
        auto* self = static_cast<TrayIconImpl*>(data);
        const auto registered = self->registered_with_watcher();
        if (!registered || *registered) {
            self->check_source_ = 0;
            return G_SOURCE_REMOVE;
        }
        // Disposed, the old item leaves the bus now, even while a call of its own still holds
        // it, and the new one can take its object path. The indicator's dispose drops its menu
        // server without forgetting it and runs once more at the last unref, which would unref
        // the freed server again: the server is handed back first.
        AppIndicator* old = self->indicator_.get();
        g_object_set(old, "dbus-menu-server", nullptr, nullptr);
        g_object_run_dispose(G_OBJECT(old));
        self->indicator_.reset();
        self->create();
        if (++self->checks_ < kRegistrationChecks) return G_SOURCE_CONTINUE;
        self->check_source_ = 0;
        return G_SOURCE_REMOVE;
    }

    AppHandle& app_;
    IndicatorLook look_;  // main thread only
    LoopObjectPtr<GtkWidget> menu_;
    LoopObjectPtr<AppIndicator> indicator_;  // goes first
    GDBusConnection* bus_;
    guint check_source_ = 0;
    int checks_ = 0;
};

constexpr const char* kIconDirPrefix = "quenda-tray-";

// Removes a folder of ours holding only files (never following a link).
void remove_icon_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
    if (const GDirPtr d{g_dir_open(dir.c_str(), 0, nullptr)}) {
        while (const gchar* name = g_dir_read_name(d.get())) g_unlink((dir + "/" + name).c_str());
    }
    g_rmdir(dir.c_str());
}

// The icon folder of this process, private to the user. The program ends without running
// destructors, so folders left by processes that are gone are removed here.
std::string make_icon_dir() {
    const std::string base = g_get_user_runtime_dir();
    if (const GDirPtr d{g_dir_open(base.c_str(), 0, nullptr)}) {
        while (const gchar* name = g_dir_read_name(d.get())) {
            const std::string_view entry(name);
            if (!entry.starts_with(kIconDirPrefix)) continue;
            const std::string digits(entry.substr(std::strlen(kIconDirPrefix)));
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            const long pid = std::strtol(digits.c_str(), nullptr, 10);
            if (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                remove_icon_dir(base + "/" + name);
        }
    }
    const std::string dir = base + "/" + kIconDirPrefix + std::to_string(::getpid());
    remove_icon_dir(dir);  // left by an earlier process with our pid
    if (g_mkdir_with_parents(base.c_str(), 0700) != 0 || ::mkdir(dir.c_str(), 0700) != 0) {
        GCharPtr fallback(g_dir_make_tmp("quenda-tray-XXXXXX", nullptr));
        return fallback ? std::string(fallback.get()) : std::string();
    }
    return dir;
}

struct MenuHandler {
    AppHandle* app;
    TrayMenuHandler handler;
};

void on_item_activate(GtkMenuItem* item, gpointer) {
    // Activation through dbusmenu reaches insensitive items as well; they deliver nothing.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(item));
    if (!id || !menu) return;
    auto* target = static_cast<MenuHandler*>(g_object_get_data(G_OBJECT(menu), kMenuHandlerKey));
    if (!target || !target->handler) return;
    const std::string entry_id = id;
    target->handler(*target->app, entry_id);
}

class GtkTrayService final : public TrayService {
public:
    explicit GtkTrayService(AppHandle& app) : app_(app) {}
    ~GtkTrayService() override {
        if (!icon_dir_.empty()) remove_icon_dir(icon_dir_);
    }

    std::expected<std::shared_ptr<MenuItemHandle>, std::string> create_text_item(std::optional<std::string> id,
                                                                                 const std::string& label,
                                                                                 bool enabled) override {
        auto made = run_on_main_and_wait(app_.loop(), [&]() -> std::shared_ptr<MenuItemHandle> {
            GtkWidget* item = new_item(id, label);
            gtk_widget_set_sensitive(item, enabled);
            return std::make_shared<TrayItem>(app_, item);
        });
        if (!made) return std::unexpected(loop_refused());
        return *made;
    }

    std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(std::vector<TrayMenuEntry> entries) override {
        auto made = run_on_main_and_wait(app_.loop(), [&]() -> std::expected<std::shared_ptr<TrayMenu>, std::string> {
            for (const auto& entry : entries) {
                if (entry.kind == TrayMenuEntry::Kind::Item && !dynamic_cast<TrayItem*>(entry.item.get()))
                    return std::unexpected(std::string("the menu item does not belong to this tray"));
            }
            GtkWidget* menu = gtk_menu_new();
            auto built = std::make_shared<TrayMenuImpl>(menu);
            for (const auto& entry : entries) {
                GtkWidget* child = nullptr;
                switch (entry.kind) {
                    case TrayMenuEntry::Kind::Text:
                        child = new_item(entry.id, entry.label);
                        break;
                    case TrayMenuEntry::Kind::Item:
                        child = static_cast<TrayItem*>(entry.item.get())->widget();
                        break;
                    case TrayMenuEntry::Kind::Separator:
                        child = gtk_separator_menu_item_new();
                        break;
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
            }
            gtk_widget_show_all(menu);
            return built;
        });
        if (!made) return std::unexpected(loop_refused());
        return *made;
    }

    std::expected<void, std::string> build_tray(TrayIconSpec spec) override {
        auto made = run_on_main_and_wait(app_.loop(), [&]() -> std::expected<void, std::string> {
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (trays_.contains(spec.id)) return std::unexpected("a tray icon with the id " + spec.id + " exists");
            }
            auto* menu = dynamic_cast<TrayMenuImpl*>(spec.menu.get());
            if (!menu) return std::unexpected(std::string("the menu does not belong to this tray"));

            if (!session_bus_) session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            IndicatorLook look;
            look.id = spec.id;
            look.title = spec.tooltip;
            if (spec.icon) write_icon(spec.id, *spec.icon, look);
            g_object_set_data_full(G_OBJECT(menu->widget()), kMenuHandlerKey,
                                   new MenuHandler{&app_, std::move(spec.on_menu_event)},
                                   [](gpointer p) { delete static_cast<MenuHandler*>(p); });
            auto icon = std::make_shared<TrayIconImpl>(app_, std::move(look), menu->widget(), session_bus_);

            std::lock_guard<std::mutex> l(mutex_);
            trays_[spec.id] = std::move(icon);
            menus_.push_back(spec.menu);
            return {};
        });
        if (!made) return std::unexpected(loop_refused());
        return *made;
    }

    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = trays_.find(id);
        return it == trays_.end() ? nullptr : it->second;
    }

private:
    GtkWidget* new_item(const std::optional<std::string>& id, const std::string& label) {
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());  // no mnemonic, no accelerator
        const std::string item_id = id ? *id : "quenda-menu-item-" + std::to_string(++auto_ids_);
        g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(item_id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
        return item;
    }

    // Hosts take icons by name: the image goes to a private folder set as the theme path,
    // under a new name each time (hosts do not reload a name they know).
    void write_icon(const std::string& id, const RgbaImage& icon, IndicatorLook& look) {
        const std::size_t expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
        if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected) return;
        if (icon_dir_.empty()) icon_dir_ = make_icon_dir();
        if (icon_dir_.empty()) return;
        const std::string name = id + "-icon-" + std::to_string(++icon_serial_);
        const std::string file = icon_dir_ + "/" + name + ".png";
        if (!gdk_pixbuf_save(pixbuf_from_rgba(icon).get(), file.c_str(), "png", nullptr, nullptr)) return;
        look.icon_dir = icon_dir_;
        look.icon_name = name;
    }

    AppHandle& app_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TrayIconImpl>> trays_;
    std::vector<std::shared_ptr<TrayMenu>> menus_;
    unsigned auto_ids_ = 0;
    unsigned icon_serial_ = 0;
    std::string icon_dir_;
    GDBusConnection* session_bus_ = nullptr;  // kept for the life of the process
};

}  // namespace

std::unique_ptr<TrayService> make_tray_service(AppHandle& app) { return std::make_unique<GtkTrayService>(app); }

}  // namespace quenda::gtk
