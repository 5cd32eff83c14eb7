#pragma once
// The start of the desktop application, shared by every program built from it: the product,
// its development variant, and the test and benchmark programs with their own front ends.
#include "config/assets.h"
#include "config/context.h"

namespace quenda {

// Builds the generated context from the embedded front end; may throw, which ends start-up
// with the startup-failure exit code and one line on standard error.
using ContextBuilder = GeneratedContext (*)(EmbeddedAssetTable);

struct EntryOptions {
    ContextBuilder build_context = nullptr;
    // Load the development address instead of the embedded front end.
    bool development_build = false;
};

// Builds and runs the application until the process ends.
[[noreturn]] void start_desktop_app(int argc, char** argv, EntryOptions options);

}  // namespace quenda
