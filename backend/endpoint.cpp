#include <future>
#include <thread>

#include "backend/backend.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

namespace quenda {

std::expected<std::string, std::string> wait_for_desktop_backend_endpoint(
    DesktopBackendState& state, std::chrono::milliseconds timeout, std::chrono::milliseconds poll_interval,
    std::chrono::milliseconds restart_spacing, const std::function<std::expected<void, std::string>()>& restart) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> last_restart;  // the start before this wait does not count

    if (state.shutting_down.load()) return std::unexpected(std::string("desktop backend is shutting down"));
    for (;;) {
        // An endpoint is answered only while the leader that announced it runs: a helper it left
        // behind may hold its output open, so its reader would not clear the endpoint. An ended
        // leader's endpoint is cleared here (asking for its status ends its group too); the
        // restart below takes the ended child out of the state.
        std::optional<std::string> endpoint;
        bool restart_needed = false;
        bool leader_ended = false;
        {
            auto process = state.process.lock();
            if (!process.broken()) {
                if (!*process) {
                    restart_needed = true;
                } else {
                    auto status = (*process)->process.try_wait();
                    leader_ended = restart_needed = !status || status->has_value();
                }
            }
            // Process lock first, endpoint lock second.
            auto stored = state.backend_endpoint.lock();
            if (!stored.broken()) {
                if (leader_ended) {
                    stored->reset();
                } else {
                    endpoint = *stored;
                }
            }
        }
        // Blank does not count, but the endpoint goes out exactly as the backend printed it.
        if (endpoint && is_valid_utf8(*endpoint) && !trim_unicode_whitespace_view(*endpoint).empty()) {
            return *endpoint;
        }

        if (restart_needed && (!last_restart || Clock::now() - *last_restart >= restart_spacing)) {
            last_restart = Clock::now();
            if (auto started = restart(); !started) return std::unexpected(started.error());
        }

        if (Clock::now() >= deadline) return std::unexpected(std::string("desktop backend endpoint not ready"));
        std::this_thread::sleep_for(poll_interval);
        if (state.shutting_down.load()) return std::unexpected(std::string("desktop backend is shutting down"));
    }
}

std::expected<std::string, std::string> resolve_desktop_backend_endpoint(AppContext context,
                                                                         std::shared_ptr<DesktopBackendState> state,
                                                                         EndpointWaitTimings timings) {
    if (auto started = ensure_desktop_backend(state, context); !started) return std::unexpected(started.error());
    return wait_for_desktop_backend_endpoint(*state, timings.timeout, timings.poll_interval, timings.restart_spacing,
                                             [&] { return ensure_desktop_backend(state, context); });
}

std::expected<std::string, std::string> get_desktop_backend_endpoint(std::shared_ptr<DesktopBackendState> state,
                                                                     AppContext context) {
    return get_desktop_backend_endpoint(std::move(state), std::move(context), EndpointWaitTimings{});
}

std::expected<std::string, std::string> get_desktop_backend_endpoint(std::shared_ptr<DesktopBackendState> state,
                                                                     AppContext context, EndpointWaitTimings timings) {
    using Result = std::expected<std::string, std::string>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    const bool started =
        spawn_task([promise, context = std::move(context), state = std::move(state), timings]() mutable {
            try {
                promise->set_value(resolve_desktop_backend_endpoint(std::move(context), std::move(state), timings));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).has_value();
    if (!started) {
        return std::unexpected(
            std::string("desktop backend startup task failed: the blocking job could not be started"));
    }
    promise.reset();  // a job dropped unrun breaks the promise instead of leaving us waiting
    try {
        Result result = future.get();
        return result;
    } catch (const std::exception& e) {
        return std::unexpected("desktop backend startup task failed: " + std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("desktop backend startup task failed: unknown failure"));
    }
}

}  // namespace quenda
