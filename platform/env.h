#pragma once
// Environment variables as the shell reads them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quenda {

// Looks up one variable; none when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// A path from a variable: trimmed of white space; none when unset, not valid UTF-8, or blank.
std::optional<std::filesystem::path> read_env_path(const char* name, const EnvLookup& env = process_env);

}  // namespace quenda
