#pragma once
// A fake notification service for unit tests: records what is shown; the test answers each
// notification's waiter and can see when the waiter has let go of its handle.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace quenda::testing {

class FakeNotifications : public NotificationService {
public:
    std::string show_error;  // non-empty: show fails with it

    struct Shown {
        NotificationRequest request;
        std::optional<std::expected<NotificationResponse, std::string>> answer;
        bool released = false;  // the handle was destroyed (its waiter is done)
    };

    std::expected<std::unique_ptr<NotificationHandle>, std::string> show(const NotificationRequest& request) override {
        if (!show_error.empty()) return std::unexpected(show_error);
        std::lock_guard<std::mutex> l(state_->mutex);
        state_->shown.push_back({request, std::nullopt, false});
        return std::make_unique<Handle>(state_, state_->shown.size() - 1);
    }

    std::vector<NotificationRequest> requests() {
        std::lock_guard<std::mutex> l(state_->mutex);
        std::vector<NotificationRequest> out;
        for (auto& s : state_->shown) out.push_back(s.request);
        return out;
    }
    void respond(std::size_t index, std::expected<NotificationResponse, std::string> answer) {
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            state_->shown.at(index).answer = std::move(answer);
        }
        state_->cv.notify_all();
    }
    // Waits until the waiter of notification index has finished with its handle.
    bool wait_released(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> l(state_->mutex);
        return state_->cv.wait_for(l, timeout, [&] { return state_->shown.at(index).released; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Shown> shown;
    };

    class Handle : public NotificationHandle {
    public:
        Handle(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
        ~Handle() override {
            {
                std::lock_guard<std::mutex> l(state_->mutex);
                state_->shown[index_].released = true;
            }
            state_->cv.notify_all();
        }
        std::expected<NotificationResponse, std::string> wait() override {
            std::unique_lock<std::mutex> l(state_->mutex);
            state_->cv.wait(l, [&] { return state_->shown[index_].answer.has_value(); });
            return *state_->shown[index_].answer;
        }

    private:
        std::shared_ptr<State> state_;
        std::size_t index_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quenda::testing
