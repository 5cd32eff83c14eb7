#pragma once
// The system folder picker. Stub: the desktop-services work fills this interface in.
#include <memory>

namespace quenda {

class FolderDialogService {
public:
    virtual ~FolderDialogService() = default;
};

}  // namespace quenda
