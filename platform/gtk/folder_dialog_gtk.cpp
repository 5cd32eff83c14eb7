// The folder picker: GtkFileChooserNative (a portal when one runs, else GtkFileChooserDialog).
#include <gtk/gtk.h>

#include "platform/gtk/handles.h"
#include "platform/gtk/services.h"

namespace quenda::gtk {
namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* done = static_cast<Done*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // None for a location without a local path.
        if (GCharPtr file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))})
            chosen = std::filesystem::path(file.get());
    }
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_native_dialog_destroy(dialog);
    (*done)(std::move(chosen));
    delete done;
    // Not within the emission of its own signal.
    release_when_idle(dialog);
}

class GtkFolderDialogService final : public FolderDialogService {
public:
    void pick_folder(std::optional<std::string> start_folder, Done done) override {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder->c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
};

}  // namespace

std::unique_ptr<FolderDialogService> make_folder_dialog_service() { return std::make_unique<GtkFolderDialogService>(); }

}  // namespace quenda::gtk
