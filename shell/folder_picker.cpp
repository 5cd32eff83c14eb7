// Choosing a workspace folder with the system's folder dialog.
#include <future>
#include <memory>

#include "platform/folder_dialog.h"
#include "platform/utf8.h"
#include "shell/services.h"

namespace quenda {
namespace {

// The sending end of the answer channel; dropping it unused closes the channel.
using AnswerSender = std::shared_ptr<std::promise<std::optional<std::string>>>;

void show_workspace_folder_picker(AppHandle& app, std::optional<std::string> start_folder, AnswerSender sender) {
    app.dialogs().pick_folder(std::move(start_folder), [sender](std::optional<std::filesystem::path> chosen) {
        std::optional<std::string> answer;
        if (chosen) answer = lossy_utf8(chosen->string());
        sender->set_value(std::move(answer));
    });
}

}  // namespace

std::optional<std::string> pick_workspace_directory(AppHandle& app, std::optional<std::string> initial_path) {
    std::optional<std::string> start_folder;
    if (initial_path) {
        const std::string trimmed = trim_unicode_whitespace(*initial_path);
        if (!trimmed.empty()) start_folder = trimmed;
    }

    auto sender = std::make_shared<std::promise<std::optional<std::string>>>();
    auto receiver = sender->get_future();
    // A refusal drops the closure and with it the sender, which closes the channel.
    app.loop().post([&app, start_folder = std::move(start_folder), sender]() mutable {
        show_workspace_folder_picker(app, std::move(start_folder), std::move(sender));
    });
    sender.reset();
    try {
        return receiver.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace quenda
