/*
 * Reads environment variables, from the live process or from any lookup passed in, and turns one
 * into a path once it passes a UTF-8 check and white-space trimming.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/utf8.h"

namespace quenda {

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> read_env_path(const char* name, const EnvLookup& env) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    // Trimming comes after the UTF-8 check, so a value made only of white space counts as unset.
    std::string_view trimmed = trim_unicode_whitespace_view(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(trimmed));
}

}  // namespace quenda
