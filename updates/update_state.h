#pragma once
// The update manager's shared record and the status the front end and the tray see.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded.h"
#include "platform/tasks.h"

namespace quenda {

struct UpdateStatus {
    std::string state = "idle";
    std::optional<std::string> version;
    std::optional<std::string> error;
    std::optional<std::uint8_t> progress;
};

struct ReadyUpdate;

struct UpdateState {
    Guarded<UpdateStatus> status;
    TicketLock check_lock;
    std::atomic<std::uint64_t> downloaded_bytes{0};
    std::atomic<std::uint64_t> total_bytes{0};
    Guarded<std::shared_ptr<ReadyUpdate>> ready_update;
    std::atomic<bool> download_requested{false};
};

}  // namespace quenda
