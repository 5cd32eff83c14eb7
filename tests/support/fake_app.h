#pragma once
// The fake application handle (fake_app_handle.h) with the program's own identity, for unit
// tests of the layers that know the configuration.
#include "config/context.h"
#include "tests/support/fake_app_handle.h"

namespace quenda::testing {

// The program's own identity, from its compiled-in configuration.
inline const AppIdentity& program_identity() {
    static const AppIdentity identity = app_identity(build_generated_context(EmbeddedAssetTable{}));
    return identity;
}

class FakeApp : public FakeAppHandle {
public:
    FakeApp() : FakeAppHandle(program_identity()) {}
};

}  // namespace quenda::testing
