// Default options of the sanitizer runtimes, linked into every executable of a sanitizer
// build. ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS still override them.
#define QUENDA_SANITIZER_HOOK extern "C" __attribute__((used, visibility("default"))) const char*

// System libraries have no frame pointers: allocation stacks are unwound the slow way, or a
// leak inside them would show too few frames to tell whose it is.
QUENDA_SANITIZER_HOOK __asan_default_options() {
    return "check_initialization_order=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0";
}

// Leaks that belong to system libraries, never to our code, are listed in lsan.supp.
QUENDA_SANITIZER_HOOK __lsan_default_options() {
    return "suppressions=" QUENDA_SANITIZER_SUPPRESSIONS "/lsan.supp:print_suppressions=0";
}

QUENDA_SANITIZER_HOOK __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

QUENDA_SANITIZER_HOOK __tsan_default_options() {
    return "suppressions=" QUENDA_SANITIZER_SUPPRESSIONS "/tsan.supp:print_suppressions=0:second_deadlock_stack=1";
}
