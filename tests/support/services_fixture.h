#pragma once
// Shared set-up of the desktop-services tests (the shell's on fakes, the GTK services' in a
// real session): a fake app with fake tray, notifications and dialogs, the real generated
// context, and the managed records that start-up registers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/context.h"
#include "shell/services.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_dialogs.h"
#include "tests/support/fake_notifications.h"
#include "tests/support/fake_tray.h"
#include "tests/support/helpers.h"

namespace quenda::testing {

inline GeneratedContext& shared_context() {
    static GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    return context;
}

struct ServicesFixture {
    FakeTray tray;
    FakeNotifications notifications;
    FakeDialogs dialogs;
    FakeApp app;

    ServicesFixture() {
        app.state().manage<GeneratedContextRef>(&shared_context());
        app.tray_service = &tray;
        app.notification_service = &notifications;
        app.dialog_service = &dialogs;
        app.state().manage<DesktopActionState>();
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
    }
    DesktopActionState& actions() { return *app.state().try_get<DesktopActionState>(); }
    std::shared_ptr<UpdateState> updates() { return *app.state().try_get<std::shared_ptr<UpdateState>>(); }
    std::string drain_json() { return write_desktop_actions_json(drain_desktop_actions(actions())); }
};

}  // namespace quenda::testing
