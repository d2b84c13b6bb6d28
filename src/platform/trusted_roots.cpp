#include "platform/trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vexa::platform {

namespace {

void add_file(SSL_CTX* context, const char* file) {
    if (file && *file) SSL_CTX_load_verify_file(context, file);
}

void add_dir(SSL_CTX* context, const char* dir) {
    if (dir && *dir) SSL_CTX_load_verify_dir(context, dir);
}

}  // namespace

void trust_system_roots(SSL_CTX* context, const std::string& extra_file, const std::string& extra_dir) {
    add_file(context, X509_get_default_cert_file());
    add_dir(context, X509_get_default_cert_dir());
    add_file(context, extra_file.c_str());
    add_dir(context, extra_dir.c_str());
    // A location that could not be loaded leaves its error behind; it must not be read as the
    // failure of a later call on this thread.
    ERR_clear_error();
}

}  // namespace vexa::platform
