#pragma once
// The roots every TLS connection of the program trusts: the system's file and folder, and the file
// and folder SSL_CERT_FILE and SSL_CERT_DIR name besides.
#include <string>

#include <openssl/ssl.h>

namespace vexa::platform {

// Adds each location by itself, so one that cannot be loaded (a missing file, say) does not keep
// the others from adding their roots. Empty names add nothing.
void trust_system_roots(SSL_CTX* context, const std::string& extra_file, const std::string& extra_dir);

}  // namespace vexa::platform
