// Fuzzes the bridge's message envelope and the reading of the window shell's own commands'
// arguments: every text a page can send, however nested, is turned into a call or an answer
// without crashing, no head of a cut message is a call, accepted arguments hold no more values
// than the bound, and they can be written out again. The event commands' reader
// is the bridge's; the other commands read their arguments in their table entries, so the call
// runs through the table on the fake application.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "platform/bridge.h"
#include "shell/window_shell_commands.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_notifications.h"

namespace {

class IgnoringResponder final : public quenda::Responder {
protected:
    void deliver(bool, std::string) override {}
};

std::size_t tree_values(const nlohmann::json& value) {
    std::size_t count = 1;
    if (value.is_structured())
        for (const auto& element : value) count += tree_values(element);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The head of a message too long to cross whole is refused, whatever it holds.
    if (quenda::parse_bridge_call(text, quenda::MessageExtent::cut)) __builtin_trap();
    auto call = quenda::parse_bridge_call(text);
    if (!call) return 0;
    if (auto* args = std::get_if<nlohmann::json>(&call->args)) {
        if (tree_values(*args) > quenda::kMaxArgumentValues) __builtin_trap();
        (void)args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    for (const std::string command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"}) {
        (void)quenda::read_event_command_args(command, call->args);
    }
    (void)quenda::read_event_command_args(call->command, call->args);

    // One application for the whole run; it records nothing, so memory stays flat: its window is
    // gone (the operations do nothing) and showing a notification fails.
    static quenda::testing::FakeNotifications notifications;
    static quenda::testing::FakeApp& app = []() -> quenda::testing::FakeApp& {
        static quenda::testing::FakeApp fake;
        fake.main_window_exists = false;
        notifications.show_error = "not shown while fuzzing";
        fake.notification_service = &notifications;
        return fake;
    }();
    for (const std::string& command :
         {std::string("plugin:window|set_title"), std::string("plugin:notification|notify"), call->command}) {
        quenda::Invoke invoke{command, call->args, std::make_shared<IgnoringResponder>(),
                              std::string(quenda::kMainWindowLabel)};
        (void)quenda::dispatch_window_shell_command(app, std::move(invoke));
    }
    return 0;
}
