#pragma once
// The update service's values compiled into this executable (CMake cache variables). They live
// in their own translation unit so that a test build of the program can carry other values.

namespace quenda {

const char* compiled_update_endpoint();
const char* compiled_update_pubkey();
const char* compiled_update_ca_file();  // empty: the system's CA bundle

}  // namespace quenda
