/*
 * Creates P-256 keys and X.509 certificates in memory and hands them out as PEM text. The public
 * functions each make a new key, have one shared routine build and sign the certificate, and
 * convert both to text. An issued certificate first reads its issuer back from PEM, so identities
 * can be chained by passing one result into the next call. OpenSSL objects are held by owning
 * pointers, and a failed step throws, so nothing half-built is returned.
 */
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

// One deleter for all the OpenSSL types used here; the pointer's type picks the matching free
// function.
struct openssl_deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T> using owned = std::unique_ptr<T, openssl_deleter>;

// Turns OpenSSL's return codes into exceptions. Callers compare with the exact success value
// first, as these functions signal failure in different ways.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

bool is_ip_address(const std::string& host) {
    // Sized for an IPv6 address of 16 bytes, which also has room for the 4 of IPv4. Only the
    // success of the parse matters; the bytes are dropped.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context
// names subject and issuer because values like "hash" and "keyid:always" are worked out from those
// certificates.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    owned<X509_EXTENSION> extension{X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str())};
    check(extension != nullptr, "building a certificate extension");
    // X509_add_ext stores a copy, so the local extension is still freed here. The -1 appends it at
    // the end.
    check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

std::string to_pem(const auto& write) {
    owned<BIO> bio{BIO_new(BIO_s_mem())};
    check(bio != nullptr, "BIO_new");
    check(write(bio.get()) == 1, "writing PEM");
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied into a string before the BIO
    // is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// What a certificate is for, as its extensions say.
enum class certificate_kind { self_signed_server, server, client, authority };

// Borrowed pointers: whoever fills this in keeps both objects alive until the certificate is
// signed. An empty one means self-signed.
struct signer {
    X509* certificate; // null: the certificate signs itself
    EVP_PKEY* key;
};

// The first object of a PEM text, as `read` takes it from a BIO.
template <typename T>
owned<T> from_pem(const std::string& pem, const auto& read, const char* what) {
    // The BIO reads from `pem` in place without a copy, which is enough because it is used up
    // before this function returns.
    owned<BIO> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
    check(bio != nullptr, "BIO_new_mem_buf");
    owned<T> object{read(bio.get())};
    check(object != nullptr, what);
    return object;
}

// The order matters: the subject is set before a self-signed certificate copies it as issuer, the
// public key before the extension that hashes it, and the signature comes last because it covers
// everything else.
owned<X509> make_certificate(const std::string& name, certificate_kind kind, EVP_PKEY* key,
                             signer by, std::chrono::seconds not_before,
                             std::chrono::seconds not_after) {
    owned<X509> certificate{X509_new()};
    check(certificate != nullptr, "X509_new");
    check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "X509_set_version");

    // A random serial keeps certificates from successive runs distinct to any cache.
    owned<BIGNUM> serial{BN_new()};
    check(serial != nullptr && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
          "BN_rand");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
          "BN_to_ASN1_INTEGER");

    // Both times are offsets in seconds from now, and a negative one lies in the past: an hour ago
    // is -3600. Starting in the past lets a peer whose clock runs slightly behind accept the
    // certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before.count()) != nullptr,
          "setting notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after.count()) != nullptr,
          "setting notAfter");

    X509_NAME* subject = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                     0) == 1,
          "setting the common name");
    X509* issuer = by.certificate != nullptr ? by.certificate : certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer)) == 1,
          "X509_set_issuer_name");
    check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");

    const std::string alt_name = (is_ip_address(name) ? "IP:" : "DNS:") + name;
    switch (kind) {
    case certificate_kind::self_signed_server:
        // CA:TRUE lets the certificate be its own trust anchor in SSL_CERT_FILE.
        add_extension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), issuer, NID_key_usage,
                      "critical,digitalSignature,keyCertSign");
        add_extension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
        add_extension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
        add_extension(certificate.get(), issuer, NID_subject_alt_name, alt_name);
        break;
    case certificate_kind::authority:
        add_extension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
        break;
    case certificate_kind::server:
    case certificate_kind::client:
        add_extension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
        add_extension(certificate.get(), issuer, NID_ext_key_usage,
                      kind == certificate_kind::server ? "serverAuth" : "clientAuth");
        add_extension(certificate.get(), issuer, NID_subject_alt_name, alt_name);
        break;
    }
    // Points to the issuer's key by its identifier. With "always" this fails if the issuer has no
    // subject key identifier; the authority certificates made here have one.
    if (by.certificate != nullptr) {
        add_extension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
    }

    // X509_sign returns the signature's size, so success is any value above zero, not 1.
    check(X509_sign(certificate.get(), by.key != nullptr ? by.key : key, EVP_sha256()) > 0,
          "X509_sign");
    return certificate;
}

std::string certificate_pem(X509* certificate) {
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

std::string key_pem(EVP_PKEY* key) {
    return to_pem([&](BIO* bio) {
        // Without a cipher the key is written unencrypted, so it can be loaded with no password.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

owned<EVP_PKEY> new_key() {
    owned<EVP_PKEY> key{EVP_EC_gen("P-256")};
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

} // namespace

tls_identity make_self_signed(const std::string& host, std::chrono::seconds not_before,
                              std::chrono::seconds not_after) {
    // An empty host would otherwise end up as an empty common name and alternative name.
    if (host.empty()) {
        throw std::runtime_error("self-signed certificate: no host name given");
    }
    const owned<EVP_PKEY> key = new_key();
    const owned<X509> certificate = make_certificate(host, certificate_kind::self_signed_server,
                                                     key.get(), {}, not_before, not_after);
    return {certificate_pem(certificate.get()), key_pem(key.get())};
}

// A self-signed authority, valid from an hour ago until a day from now. Its PEM pair is what
// make_issued takes as `issuer`.
tls_identity make_root_authority(const std::string& name) {
    const owned<EVP_PKEY> key = new_key();
    const owned<X509> certificate =
        make_certificate(name, certificate_kind::authority, key.get(), {}, std::chrono::hours(-1),
                         std::chrono::hours(24));
    return {certificate_pem(certificate.get()), key_pem(key.get())};
}

tls_identity make_issued(const tls_identity& issuer, const std::string& name, certificate_use use) {
    const owned<X509> issuer_certificate = from_pem<X509>(
        issuer.certificate_pem,
        [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); },
        "reading the issuer's certificate");
    const owned<EVP_PKEY> issuer_key = from_pem<EVP_PKEY>(
        issuer.private_key_pem,
        [](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr); },
        "reading the issuer's key");
    // Any use other than server or client gives an authority, which can in turn issue further
    // certificates.
    const certificate_kind kind = use == certificate_use::server   ? certificate_kind::server
                                  : use == certificate_use::client ? certificate_kind::client
                                                                   : certificate_kind::authority;
    const owned<EVP_PKEY> key = new_key();
    const owned<X509> certificate =
        make_certificate(name, kind, key.get(), {issuer_certificate.get(), issuer_key.get()},
                         std::chrono::hours(-1), std::chrono::hours(24));
    // A peer presents the chain up to the root, which the other side holds already.
    const bool issuer_is_root = X509_NAME_cmp(X509_get_subject_name(issuer_certificate.get()),
                                              X509_get_issuer_name(issuer_certificate.get())) == 0;
    // The new certificate comes first and the issuer's text after it. A server issued by an
    // intermediate under a root gets its own certificate plus the intermediate's, while one issued
    // by the root gets only its own. This order also lets from_pem, which reads the first object,
    // find the right certificate when the result serves as an issuer.
    return {certificate_pem(certificate.get()) + (issuer_is_root ? "" : issuer.certificate_pem),
            key_pem(key.get())};
}

} // namespace wsd_peer
