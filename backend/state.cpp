#include "backend/backend.h"

namespace quenda {

DesktopBackendState::~DesktopBackendState() {
    stop_desktop_backend(*this);
    // A child left behind by a broken process lock is dropped with its handles, not killed.
}

void stop_desktop_backend(DesktopBackendState& state) {
    state.shutting_down.store(true);
    {
        auto process = state.process.lock();
        if (!process.broken() && *process) {
            // Held under the process lock so nobody can query, reap or replace the child meanwhile.
            // Failures are ignored: the slot is emptied all the same.
            (void)(*process)->process.kill();
            (void)(*process)->process.wait();
            process->reset();
        }
    }
    auto endpoint = state.backend_endpoint.lock();
    if (!endpoint.broken()) endpoint->reset();
}

}  // namespace quenda
