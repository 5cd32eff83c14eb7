/*
 * Sets up the desktop-services tests: a fixture wires a fake app to fake tray, notification and
 * dialog services, and registers the shared generated context, a desktop action state and an
 * update state in the app's managed state. The generated context is built once per process and
 * shared by every fixture. Action and update state are new for each fixture. Helpers capture
 * standard error, make a scratch directory, and poll a condition until a deadline.
 */
#pragma once
// Shared set-up of the desktop-services unit tests: a fake app with fake tray, notifications
// and dialogs, the real generated context, and the managed records that start-up registers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/context.h"
#include "shell/services.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_dialogs.h"
#include "tests/support/fake_notifications.h"
#include "tests/support/fake_tray.h"

namespace quenda::testing {

// The function-local static is built on first use from an empty asset table and then reused by
// every fixture in the process.
inline GeneratedContext& shared_context() {
    static GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    return context;
}

struct ServicesFixture {
    FakeTray tray;
    FakeNotifications notifications;
    FakeDialogs dialogs;
    FakeApp app;

    // The accessors below dereference try_get without a check, so these records must be registered
    // here before any test calls them.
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
    // Draining empties the queue, so a second call with nothing new queued returns "[]".
    std::string drain_json() { return write_desktop_actions_json(drain_desktop_actions(actions())); }
};

// Captures what the process writes to standard error (all threads) until read.
class StderrCapture {
public:
    // Flushes first so stdio output buffered earlier does not land in the capture; dup2 then
    // points fd 2 at the temp file for every thread, and saved_ keeps the original so the
    // destructor can restore it.
    StderrCapture() {
        std::fflush(stderr);
        char name[] = "/tmp/quenda-stderr-XXXXXX";
        file_ = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(2);
        ::dup2(file_, 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(file_);
        ::unlink(path_.c_str());
    }
    // Flushes so buffered stdio text reaches the file, then reads the whole file from its start,
    // so each call returns everything captured so far.
    std::string text() {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    int file_ = -1;
    int saved_ = -1;
    std::string path_;
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char name[] = "/tmp/quenda-services-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path, ec);
    }
};

// Checks pred before the deadline, then every 5 ms, and returns false only when pred is still
// false after the deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quenda::testing
