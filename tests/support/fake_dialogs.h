#pragma once
// A fake folder dialog for unit tests: records each request; the test answers it, or lets
// the service drop the completion unrun.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_dialog.h"

namespace quenda::testing {

class FakeDialogs : public FolderDialogService {
public:
    // What every dialog answers at once; none leaves it open until answer() is called.
    std::optional<std::optional<std::filesystem::path>> auto_answer;
    bool drop_completion = false;  // the completion is destroyed without running

    std::vector<std::optional<std::string>> start_folders() {
        std::lock_guard<std::mutex> l(mutex_);
        return start_folders_;
    }
    std::size_t opened() {
        std::lock_guard<std::mutex> l(mutex_);
        return start_folders_.size();
    }
    // Answers the oldest open dialog.
    bool answer(std::optional<std::filesystem::path> chosen) {
        std::function<void(std::optional<std::filesystem::path>)> done;
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (open_.empty()) return false;
            done = std::move(open_.front());
            open_.erase(open_.begin());
        }
        done(std::move(chosen));
        return true;
    }

    void pick_folder(std::optional<std::string> start_folder,
                     std::function<void(std::optional<std::filesystem::path>)> done) override {
        {
            std::lock_guard<std::mutex> l(mutex_);
            start_folders_.push_back(std::move(start_folder));
        }
        if (drop_completion) return;
        if (auto_answer) {
            done(*auto_answer);
            return;
        }
        std::lock_guard<std::mutex> l(mutex_);
        open_.push_back(std::move(done));
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<std::string>> start_folders_;
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> open_;
};

}  // namespace quenda::testing
