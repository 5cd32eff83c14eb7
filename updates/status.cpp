// The update status: snapshots, the ready version, whether updating is configured, JSON.
#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "config/update_constants.h"
#include "updates/update_manager.h"

namespace quenda {

UpdateServiceSettings default_update_service_settings() { return {.ca_file = compiled_update_ca_file()}; }

std::string_view to_string(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::idle:
            return "idle";
        case UpdatePhase::checking:
            return "checking";
        case UpdatePhase::available:
            return "available";
        case UpdatePhase::downloading:
            return "downloading";
        case UpdatePhase::ready:
            return "ready";
        case UpdatePhase::error:
            return "error";
    }
    return "idle";
}

std::ostream& operator<<(std::ostream& out, UpdatePhase phase) { return out << to_string(phase); }

UpdateStatus get_update_status(UpdateState& state) {
    UpdateStatus snapshot;
    {
        auto status = state.status.lock();
        if (status.broken()) return UpdateStatus{};
        snapshot = *status;
    }
    if (snapshot.state == UpdatePhase::downloading) {
        // Read outside the lock, total first: the counters only grow during a download.
        const std::uint64_t total = state.total_bytes.load();
        if (total != 0) {
            const std::uint64_t done = std::min(state.downloaded_bytes.load(), total);
            // Wide enough that done * 100 cannot wrap, whatever length a server announced.
            snapshot.progress = static_cast<std::uint8_t>(static_cast<unsigned __int128>(done) * 100 / total);
        }
    }
    return snapshot;
}

std::optional<std::string> get_ready_update_version(UpdateState& state) {
    auto status = state.status.lock();
    if (status.broken() || status->state != UpdatePhase::ready) return std::nullopt;
    return status->version;
}

bool is_updater_configured(AppHandle& app) {
    const auto& settings = generated_context(app).config.plugin_settings;
    if (!settings.is_object()) return false;
    auto updater = settings.find("updater");
    if (updater == settings.end() || !updater->is_object()) return false;
    auto endpoints = updater->find("endpoints");
    return endpoints != updater->end() && endpoints->is_array() && !endpoints->empty();
}

std::string write_update_status_json(const UpdateStatus& status) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["state"] = to_string(status.state);
    json["version"] = status.version ? nlohmann::ordered_json(*status.version) : nullptr;
    json["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
    json["progress"] = status.progress ? nlohmann::ordered_json(static_cast<unsigned>(*status.progress)) : nullptr;
    // Error texts may quote what a server sent; bytes that are not UTF-8 must not make this throw.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quenda
