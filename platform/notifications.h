#pragma once
// System notifications. Stub: the desktop-services work fills this interface in.
#include <memory>

namespace quenda {

class NotificationService {
public:
    virtual ~NotificationService() = default;
};

}  // namespace quenda
