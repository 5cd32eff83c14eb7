// The program with a context whose constants do not parse: start-up must end at once, with
// the startup-failure exit code and one line on standard error.
#include <stdexcept>

#include "shell/src/entry.h"

namespace {

quenda::GeneratedContext broken_context(quenda::EmbeddedAssetTable) {
    throw std::runtime_error("invalid development address: ::");
}

}  // namespace

int main(int argc, char** argv) { quenda::start_desktop_app(argc, argv, {.build_context = broken_context}); }
