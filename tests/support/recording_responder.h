#pragma once
// A responder that keeps the answer of one call, for tests that dispatch commands.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/bridge.h"

namespace quenda::testing {

class RecordingResponder : public Responder {
public:
    struct Answer {
        bool ok;
        std::string text;
    };
    Answer wait() {
        std::unique_lock<std::mutex> l(mutex_);
        EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(60), [&] { return answer_.has_value(); }));
        return answer_.value_or(Answer{false, "<no answer>"});
    }
    int deliveries = 0;
    std::thread::id delivered_on;  // the thread the answer came from

protected:
    void deliver(bool ok, std::string text) override {
        std::lock_guard<std::mutex> l(mutex_);
        ++deliveries;
        delivered_on = std::this_thread::get_id();
        answer_ = Answer{ok, std::move(text)};
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
};

}  // namespace quenda::testing
