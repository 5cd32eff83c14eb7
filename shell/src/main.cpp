// The entry routine of the Quenda Code desktop shell.
#include "shell/src/entry.h"

int main(int argc, char** argv) {
#ifdef QUENDA_DEVELOPMENT_BUILD
    constexpr bool development_build = true;
#else
    constexpr bool development_build = false;
#endif
    quenda::start_desktop_app(
        argc, argv, {.build_context = quenda::build_generated_context, .development_build = development_build});
}
