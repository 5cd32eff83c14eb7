#include "platform/error_text.h"

#include <cstring>

namespace quenda {

std::string error_text(int err) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return std::string(strerror_r(err, buffer, sizeof buffer));
}

}  // namespace quenda
