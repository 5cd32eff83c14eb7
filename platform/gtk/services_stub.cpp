// Placeholder implementations until the real GTK services land; each moves to its own file.
#include "platform/gtk/services.h"

namespace quenda::gtk {
namespace {
class PendingTray : public TrayService {
public:
    std::expected<std::shared_ptr<MenuItemHandle>, std::string> create_text_item(std::optional<std::string>,
                                                                                 const std::string&, bool) override {
        return std::unexpected(std::string("tray is not available in this build"));
    }
};
}  // namespace

std::unique_ptr<TrayService> make_tray_service() { return std::make_unique<PendingTray>(); }
std::unique_ptr<NotificationService> make_notification_service() { return std::make_unique<NotificationService>(); }
std::unique_ptr<FolderDialogService> make_folder_dialog_service() { return std::make_unique<FolderDialogService>(); }

}  // namespace quenda::gtk
