// The worker pool: its few threads are kept and reused, and every job posted runs.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/tasks.h"
#include "tests/support/helpers.h"

namespace quenda {
namespace {

TEST(WorkerPool, ManyJobsRunOnTheSameFewThreads) {
    std::mutex mutex;
    std::set<pid_t> threads;
    std::atomic<int> done{0};
    {
        WorkerPool pool("test-pool", 2);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(pool.post([&] {
                std::lock_guard<std::mutex> l(mutex);
                threads.insert(gettid());
                ++done;
            }));
        }
        ASSERT_TRUE(testing::eventually([&] { return done == 200; }));
    }
    // Thread ids are handed out anew for every thread started: a thread per job would show
    // many more.
    EXPECT_LE(threads.size(), 2u);
    EXPECT_FALSE(threads.contains(gettid()));
}

TEST(WorkerPool, JobsStillQueuedRunBeforeThePoolGoes) {
    std::atomic<int> done{0};
    {
        WorkerPool pool("test-pool", 1);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.post([&] { ++done; }));
    }
    EXPECT_EQ(done, 1000);
}

}  // namespace
}  // namespace quenda
