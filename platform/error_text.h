#pragma once
// The system's text for an errno value, safe on any thread (std::strerror is not required to be).
#include <string>

namespace quenda {

std::string error_text(int err);

}  // namespace quenda
