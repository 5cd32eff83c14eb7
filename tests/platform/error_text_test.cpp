#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace quenda {
namespace {

// Worker threads report errors at the same time: each must get its own code's text, known or not.
TEST(ErrorText, EachThreadGetsItsOwnCodesText) {
    EXPECT_EQ(error_text(ENOENT), "No such file or directory");
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            const int unknown = 100000 + t;
            const std::string expected = "Unknown error " + std::to_string(unknown);
            for (int i = 0; i < 20000; ++i) {
                if (error_text(unknown) != expected || error_text(EACCES) != "Permission denied") ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quenda
