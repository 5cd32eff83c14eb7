/*
 * Returns the update endpoint, public key and CA file path set by the QUENDA_UPDATE_* preprocessor
 * macros.
 */
#include "config/update_constants.h"

namespace quenda {

const char* compiled_update_endpoint() { return QUENDA_UPDATE_ENDPOINT; }
const char* compiled_update_pubkey() { return QUENDA_UPDATE_PUBKEY; }
const char* compiled_update_ca_file() { return QUENDA_UPDATE_CA_FILE; }

}  // namespace quenda
