#pragma once
// A throwaway certificate authority made in memory for TLS tests, with server contexts whose
// certificates it signs. Nothing of it outlives the test process but the PEM files the test
// writes itself.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexa::platform {

// When a test certificate is valid, in seconds from now.
struct CertificateValidity {
    long not_before = -60;
    long not_after = 24 * 3600;
};

class TestPki {
public:
    TestPki() : ca_key_(new_key()), ca_(sign("vexa test CA", ca_key_.get(), nullptr,
                                             {{NID_basic_constraints, "critical,CA:TRUE"},
                                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                              {NID_subject_key_identifier, "hash"}},
                                             {})) {}

    // The CA certificate in PEM form, what a client is told to trust.
    std::string ca_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(out.get(), ca_.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
    // The file name a hashed certificate folder gives the CA ("<subject hash>.0").
    std::string ca_hashed_name() const {
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_.get()));
        return name;
    }

    // A server context whose certificate the CA issued for `subject_alt_name` ("IP:127.0.0.1").
    std::shared_ptr<SSL_CTX> server(const std::string& subject_alt_name, CertificateValidity validity = {}) const {
        Key key = new_key();
        Cert cert = sign("vexa test server", key.get(), this,
                         {{NID_basic_constraints, "CA:FALSE"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, subject_alt_name},
                          {NID_authority_key_identifier, "keyid"}},
                         validity);
        std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        if (!context || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
            throw std::runtime_error("cannot make the test server context");
        return context;
    }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

    static Key new_key() {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!key) throw std::runtime_error("cannot make a test key");
        return key;
    }

    // A certificate for `key`, signed by the CA, or by `key` itself when `issuer` is null.
    Cert sign(const char* common_name, EVP_PKEY* key, const TestPki* issuer,
              const std::vector<std::pair<int, std::string>>& extensions, CertificateValidity validity) const {
        static long serial = 1;
        Cert cert(X509_new(), X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
        X509_set_pubkey(cert.get(), key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
        X509* issuer_cert = issuer ? issuer->ca_.get() : cert.get();
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer_cert, cert.get(), nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
            if (!extension || X509_add_ext(cert.get(), extension, -1) != 1)
                throw std::runtime_error("cannot add a certificate extension");
            X509_EXTENSION_free(extension);
        }
        if (X509_sign(cert.get(), issuer ? issuer->ca_key_.get() : key, EVP_sha256()) == 0)
            throw std::runtime_error("cannot sign a test certificate");
        return cert;
    }

    Key ca_key_;
    Cert ca_;
};

}  // namespace vexa::platform
