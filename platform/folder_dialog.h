#pragma once
// The system folder picker.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quenda {

class FolderDialogService {
public:
    virtual ~FolderDialogService() = default;
    // Main thread only. Opens the dialog with no title, filters or owner, in start_folder when
    // given, and returns at once; done runs once on the main thread with the chosen folder, or
    // none when the user cancelled or no folder can be reported.
    virtual void pick_folder(std::optional<std::string> start_folder,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace quenda
