// The update check, the automatic update task and the two update commands.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "updates/update_manager.h"

namespace quenda {
namespace {

// Settings shapes were vetted by is_updater_configured; what it does not look at is checked here.
std::expected<Updater, std::string> make_configured_updater(AppHandle& app, const UpdateServiceSettings& service) {
    // Reads the updater entry of the generated configuration's plugin settings; a missing or
    // non-object entry is reported as missing settings.
    const GeneratedContext& context = generated_context(app);
    const auto& settings = context.config.plugin_settings;
    auto updater = settings.find("updater");
    if (updater == settings.end() || !updater->is_object())
        return std::unexpected(std::string("the update settings are missing"));

    std::vector<std::string> endpoints;
    // An absent or non-array endpoints field leaves the list empty, which make_updater refuses
    // with its own message; a single non-text entry refuses the whole list.
    if (auto list = updater->find("endpoints"); list != updater->end() && list->is_array()) {
        for (const auto& endpoint : *list) {
            if (!endpoint.is_string()) return std::unexpected(std::string("an update endpoint is not a text"));
            endpoints.push_back(endpoint.get<std::string>());
        }
    }
    auto pubkey = updater->find("pubkey");
    if (pubkey == updater->end() || !pubkey->is_string())
        return std::unexpected(std::string("the update settings have no public key (\"pubkey\")"));
    // The running version comes from the package info; the CA file and time limits come from the
    // service settings.
    return make_updater(std::move(endpoints), pubkey->get<std::string>(), context.package_info.version, service.ca_file,
                        service.limits);
}

}  // namespace

bool auto_update_switch_on() {
    const char* value = std::getenv("QUENDA_AUTO_UPDATE");
    // Only the exact text 1 turns it on; unset, empty, 0 or true leave it off.
    return value != nullptr && std::string_view(value) == "1";
}

void run_update_check(AppHandle& app, const std::shared_ptr<UpdateState>& shared) {
    if (!is_updater_configured(app)) return;
    UpdateState& state = *shared;
    // Held for the whole check and any download, so a second caller waits and then runs its own
    // check afterwards.
    std::lock_guard<TicketLock> check(state.check_lock);

    const std::optional<std::string> ready_version = get_ready_update_version(state);
    // While a download is ready the status keeps saying so, unless the check finds another release.
    if (!ready_version) set_update_status(state, UpdatePhase::checking, std::nullopt, std::nullopt);

    auto updater = make_configured_updater(app, state.service);
    if (!updater) {
        // Unlike the check failures below, a settings error replaces the status even while an
        // update is ready.
        set_update_status(state, UpdatePhase::error, std::nullopt, std::move(updater.error()));
        return;
    }

    auto found = updater->check();
    if (!found) {
        // A failed or empty check leaves a ready status untouched.
        if (!ready_version) set_update_status(state, UpdatePhase::error, std::nullopt, std::move(found.error()));
        return;
    }
    if (!*found) {
        if (!ready_version) set_update_status(state, UpdatePhase::idle, std::nullopt, std::nullopt);
        return;
    }
    Release release = std::move(**found);
    const std::string version = release.version;
    // The release already downloaded is not fetched again.
    if (ready_version && *ready_version == version) return;

    // Without the environment switch or an approval, the release is only announced.
    if (!auto_update_switch_on() && !state.download_requested.load()) {
        set_update_status(state, UpdatePhase::available, version, std::nullopt);
        return;
    }

    // The progress counters are reset before the phase turns to downloading, so readers never see
    // the previous download's numbers.
    state.downloaded_bytes.store(0);
    state.total_bytes.store(0);
    set_update_status(state, UpdatePhase::downloading, version, std::nullopt);

    auto bytes = updater->download(release, [&state](std::size_t chunk, std::optional<std::uint64_t> content_length) {
        state.downloaded_bytes.fetch_add(chunk);
        // total_bytes stays 0 when the server sends no length.
        if (content_length) state.total_bytes.store(*content_length);
    });
    if (bytes) {
        {
            auto slot = state.ready_update.lock();
            // A broken slot stores nothing; ready is published all the same and installing
            // then finds nothing and restarts.
            if (!slot.broken()) *slot = ReadyUpdate{.release = std::move(release), .bytes = std::move(*bytes)};
        }
        set_update_status(state, UpdatePhase::ready, version, std::nullopt);
    } else {
        set_update_status(state, UpdatePhase::error, version, std::move(bytes.error()));
    }
    // Cleared after each download, whether it worked or not; the earlier returns keep an approval
    // for the next check.
    state.download_requested.store(false);
}

// Sleeps first_delay, then checks once every period for the life of the thread; the loop has no
// exit.
void run_auto_update(AppHandle& app, std::shared_ptr<UpdateState> state, std::chrono::milliseconds first_delay,
                     std::chrono::milliseconds period) {
    std::this_thread::sleep_for(first_delay);
    for (;;) {
        if (is_updater_configured(app)) run_update_check(app, state);
        std::this_thread::sleep_for(period);
    }
}

UpdateStatus check_for_update_now(AppHandle& app, std::shared_ptr<UpdateState> state, std::optional<bool> approve) {
    // False or absent never withdraws an earlier approval.
    if (approve.value_or(false)) state->download_requested.store(true);
    run_update_check(app, state);
    return get_update_status(*state);
}

// The approval is set before the check, so this very check downloads instead of only announcing.
UpdateStatus approve_update(AppHandle& app, std::shared_ptr<UpdateState> state) {
    state->download_requested.store(true);
    run_update_check(app, state);
    return get_update_status(*state);
}

}  // namespace quenda
