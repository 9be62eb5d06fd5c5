#include "peer/tls_identity.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

namespace wsd_peer {
namespace {

struct openssl_deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T> using owned = std::unique_ptr<T, openssl_deleter>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
    }
}

bool is_ip_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    owned<X509_EXTENSION> extension{X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str())};
    check(extension != nullptr, "building a certificate extension");
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

std::string to_pem(const auto& write) {
    owned<BIO> bio{BIO_new(BIO_s_mem())};
    check(bio != nullptr, "BIO_new");
    check(write(bio.get()) == 1, "writing PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

tls_identity make_self_signed(const std::string& host, std::chrono::seconds not_before,
                              std::chrono::seconds not_after) {
    if (host.empty()) {
        throw std::runtime_error("self-signed certificate: no host name given");
    }
    owned<EVP_PKEY> key{EVP_EC_gen("P-256")};
    check(key != nullptr, "EVP_EC_gen");

    owned<X509> certificate{X509_new()};
    check(certificate != nullptr, "X509_new");
    check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "X509_set_version");

    // A random serial keeps certificates from successive runs distinct to any cache.
    owned<BIGNUM> serial{BN_new()};
    check(serial != nullptr && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
          "BN_rand");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
          "BN_to_ASN1_INTEGER");

    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before.count()) != nullptr,
          "setting notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after.count()) != nullptr,
          "setting notAfter");

    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                     0) == 1,
          "setting the common name");
    check(X509_set_issuer_name(certificate.get(), name) == 1, "X509_set_issuer_name");
    check(X509_set_pubkey(certificate.get(), key.get()) == 1, "X509_set_pubkey");

    // CA:TRUE lets the certificate be its own trust anchor in SSL_CERT_FILE.
    add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(certificate.get(), NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), NID_subject_key_identifier, "hash");
    add_extension(certificate.get(), NID_subject_alt_name,
                  (is_ip_address(host) ? "IP:" : "DNS:") + host);

    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    return {
        to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
        to_pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }),
    };
}

} // namespace wsd_peer
