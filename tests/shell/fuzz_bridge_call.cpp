// Fuzzes the bridge's message envelope and the reading of the window shell's own commands'
// arguments: every text a page can send, however nested, is turned into a call or an answer
// without crashing, and accepted arguments can be written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = quenda::parse_bridge_call(text);
    if (!call) return 0;
    if (auto* args = std::get_if<nlohmann::json>(&call->args)) {
        (void)args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    for (const char* command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                "plugin:window|set_title", "plugin:notification|notify"}) {
        (void)quenda::read_window_shell_args(command, call->args);
    }
    (void)quenda::read_window_shell_args(call->command, call->args);
    return 0;
}
