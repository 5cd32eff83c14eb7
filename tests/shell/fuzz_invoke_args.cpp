// Fuzzes the reading of command arguments from the text a page sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/invoke_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    quenda::InvokeArgs args;
    try {
        // Text that is not valid JSON becomes unreadable arguments carrying the parser's message,
        // so every reader below is also fuzzed on that alternative, not only on parsed values.
        args = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        args = quenda::UnreadableArgs{e.what()};
    }
    // Every key is read by every reader, so a value of the wrong type for a reader, such as a
    // number read as text, runs that reader's failure path too.
    for (const char* key : {"title", "hubHealthy", "runningSessions", "approve", "initialPath"}) {
        (void)quenda::read_text_arg(args, key, "c");
        (void)quenda::read_optional_text_arg(args, key, "c");
        (void)quenda::read_bool_arg(args, key, "c");
        (void)quenda::read_optional_bool_arg(args, key, "c");
        (void)quenda::read_u32_arg(args, key, "c");
    }
    return 0;
}
