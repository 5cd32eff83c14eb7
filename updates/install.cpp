// Installing the ready update: stop the backend, hand the download to the installer, or restart.
#include <cstdlib>

#include "platform/exit_codes.h"
#include "platform/process.h"
#include "platform/stderr_line.h"
#include "updates/installer.h"
#include "updates/update_manager.h"

namespace quenda {

void install_ready_update(AppHandle& app) {
    // Registered at start-up; without it there is nothing to stop or install.
    auto* updates = app.state().try_get<std::shared_ptr<UpdateState>>();

    // The backend goes first, in every case: neither the installer nor the restart may find it running.
    if (updates && *updates && (*updates)->stop_backend) (*updates)->stop_backend();

    std::optional<ReadyUpdate> ready;
    if (updates && *updates) {
        auto slot = (*updates)->ready_update.lock();
        // Taken out before installing, so a failed installation is not retried.
        if (!slot.broken()) ready = std::exchange(*slot, std::nullopt);
    }

    if (ready) {
        const UpdateServiceSettings& service = (*updates)->service;
        const std::vector<std::filesystem::path> temp_roots =
            service.temp_root.empty() ? installer_folder_candidates() : std::vector{service.temp_root};
        std::vector<std::string> args = own_arguments();
        if (!args.empty()) args.erase(args.begin());  // the program itself
        auto started =
            install_update_package(app.identity().product_name, ready->release.version, ready->bytes, args, temp_roots);
        ready.reset();
        // The installer replaces the program; it must not find us still running.
        if (started) app.lifecycle().exit_now(kExitSuccess);
        write_stderr_line_now("[updater] failed to install the update: " + started.error());
    }
    app.lifecycle().restart();
    std::abort();  // not reached: the compiler does not carry [[noreturn]] through a virtual call
}

void restart_to_apply_update(AppHandle& app) { install_ready_update(app); }

}  // namespace quenda
