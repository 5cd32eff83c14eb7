#pragma once
// Factories of the GTK implementations of the platform services, used by the GTK app. The
// tray and notification services post to the app's main loop, so they take its handle.
#include <memory>

#include "platform/app.h"
#include "platform/folder_dialog.h"
#include "platform/notifications.h"
#include "platform/tray.h"

namespace quenda::gtk {

std::unique_ptr<TrayService> make_tray_service(AppHandle& app);
std::unique_ptr<NotificationService> make_notification_service(AppHandle& app);
std::unique_ptr<FolderDialogService> make_folder_dialog_service();

}  // namespace quenda::gtk
