// The status publisher: stores a new update status and tells whoever listens.
#include "updates/update_manager.h"

namespace quenda {

void set_update_status(UpdateState& state, UpdatePhase phase, std::optional<std::string> version,
                       std::optional<std::string> error) {
    {
        auto status = state.status.lock();
        // A broken lock keeps what it holds; the given values are dropped.
        if (!status.broken())
            *status = UpdateStatus{.state = phase, .version = std::move(version), .error = std::move(error)};
    }
    if (state.on_status) state.on_status(get_update_status(state));
}

}  // namespace quenda
