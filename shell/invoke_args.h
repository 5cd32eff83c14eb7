#pragma once
// Reading the arguments of a page's call by key and type, with the bridge's error texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/bridge.h"

namespace quenda {

// The call's error when a command's managed state is missing.
std::string state_not_managed_error(const std::string& parameter, const std::string& command);

// Typed reading of one JSON argument by key, with the bridge's invalid-arguments errors.
std::expected<std::string, std::string> read_text_arg(const InvokeArgs& args, const char* key,
                                                      const std::string& command);
std::expected<std::optional<std::string>, std::string> read_optional_text_arg(const InvokeArgs& args, const char* key,
                                                                              const std::string& command);
std::expected<bool, std::string> read_bool_arg(const InvokeArgs& args, const char* key, const std::string& command);
std::expected<std::optional<bool>, std::string> read_optional_bool_arg(const InvokeArgs& args, const char* key,
                                                                       const std::string& command);
std::expected<std::uint32_t, std::string> read_u32_arg(const InvokeArgs& args, const char* key,
                                                       const std::string& command);

}  // namespace quenda
