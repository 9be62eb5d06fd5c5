/*
 * Prepares a TLS context from the command line's settings, then runs the client handshake on a
 * connected channel and explains its failures. The context's trust and client certificate are set
 * first, and a bad file is reported there as a bad setting. The handshake adds what belongs to one
 * connection: the server's name, the verification mode and a session to resume, all before the
 * first message goes out. When it fails, OpenSSL's verification result, still held by the session,
 * is turned into a message with a hint where one fits; when it succeeds, the details go to the
 * trace if there is one.
 */
#include "download/net/tls.hpp"

#include "download/net/error_text.hpp"
#include "download/net/retry_advice.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace wsd::net {

namespace {

// Verification failures that come of an issuer this machine does not trust.
bool untrusted_issuer(long verify_result) {
    // These are the cases where naming another authority can help, so tls_reason adds its --cacert
    // hint only for them. A self-signed server certificate gets the hint; an expired one does not.
    return verify_result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           verify_result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           verify_result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           verify_result == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
           verify_result == X509_V_ERR_CERT_UNTRUSTED;
}

// The names the server's certificate holds for it: its DNS and IP subject alternative names, or
// its common name where it has none; empty where the server sent no certificate.
std::string certificate_names(SSL* session) {
    // The chain is kept where the check failed; the peer's certificate is set only once it passed.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(session);
    // The chain belongs to the session and is not freed here. Its first entry is the server's own
    // certificate.
    if (chain == nullptr || sk_X509_num(chain) == 0)
        return "";
    X509* certificate = sk_X509_value(chain, 0);
    std::string names;
    const auto add = [&](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
    // This decoded copy is owned here and must be freed. It is null where the extension is absent,
    // which both the loop and GENERAL_NAMES_free accept.
    auto* alternatives = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            // The length comes from the ASN.1 string, which need not end at a NUL byte.
            add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                            static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            const int length = ASN1_STRING_length(name->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            // The certificate holds an address as raw bytes, 4 for IPv4 and 16 for IPv6; an entry
            // of another length is left out, as inet_ntop could not read it.
            if ((length == 4 || length == 16) &&
                ::inet_ntop(length == 4 ? AF_INET : AF_INET6,
                            ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text))
                add(text);
        }
    }
    GENERAL_NAMES_free(alternatives);
    if (!names.empty())
        return names;
    char common[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                  sizeof common) > 0)
        return common;
    return "";
}

// OpenSSL's own account of a failed verification, which says more than "certificate verify
// failed", and what to try where that can be told.
std::string tls_reason(SSL* session, const error_code& error, const std::string& uri,
                       const std::string& host) {
    const long verify_result = SSL_get_verify_result(session);
    const bool other_name = verify_result == X509_V_ERR_HOSTNAME_MISMATCH ||
                            verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH;
    // A mismatch for which no names can be read falls through to the next case, which still gives
    // OpenSSL's reason.
    if (const std::string names = other_name ? certificate_names(session) : ""; !names.empty())
        return error.message() + " (" + X509_verify_cert_error_string(verify_result) +
               "): the certificate is for " + names + ", not " + host;
    if (verify_result != X509_V_OK)
        return error.message() + " (" + X509_verify_cert_error_string(verify_result) + ")" +
               (untrusted_issuer(verify_result)
                    ? "; to trust the server, name its certificate authority with --cacert FILE, "
                      "or skip the check with -k"
                    : "");
    if (speaks_no_tls(error) && uri.starts_with("wss://"))
        return error_text(error) +
               "; the server does not seem to speak TLS: for a plain one, "
               "use ws://" +
               uri.substr(6);
    return error_text(error);
}

// One line of a certificate's name, as OpenSSL writes it.
std::string name_text(const X509_NAME* name) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr)
        return "";
    // Without the ESC_MSB flag, letters beyond ASCII stay readable instead of being written as
    // backslash escapes.
    X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
}

// Gives the form of ASN1_TIME_print, such as "Jan  1 00:00:00 2030 GMT"; empty where no BIO can be
// made.
std::string time_text(const ASN1_TIME* time) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr)
        return "";
    ASN1_TIME_print(out, time);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
}

// What -v shows of a TLS connection once it stands.
void tell_tls(const channel& over, SSL* session) {
    if (over.trace == nullptr)
        return;
    over.trace->info(std::string("TLS connection: ") + SSL_get_version(session) + ", " +
                     SSL_get_cipher_name(session) +
                     (SSL_session_reused(session) == 1 ? ", session resumed" : ", new session"));
    // The "get1" call hands over a reference, released at the end; the names and the expiry time
    // read from the certificate are borrowed and must be used before that.
    X509* certificate = SSL_get1_peer_certificate(session);
    if (certificate == nullptr)
        return;
    over.trace->info("Server certificate: subject " +
                     name_text(X509_get_subject_name(certificate)));
    over.trace->info("Server certificate: issuer " + name_text(X509_get_issuer_name(certificate)));
    over.trace->info("Server certificate: expires " + time_text(X509_get0_notAfter(certificate)));
    X509_free(certificate);
}

} // namespace

void configure_tls(ssl::context& context, const tls_settings& settings, bool system_trust) {
    error_code error;
    // Naming a file or a directory of authorities replaces the system's trust rather than adding
    // to it.
    if (system_trust && settings.ca_file.empty() && settings.ca_path.empty())
        // What the system trusts (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR apply).
        context.set_default_verify_paths(error);
    if (!settings.ca_file.empty() && context.load_verify_file(settings.ca_file, error))
        throw bad_setting("--cacert", settings.ca_file, error.message());
    if (!settings.ca_path.empty()) {
        // OpenSSL looks into the directory only when it verifies: find a wrong one now.
        const char* dir = settings.ca_path.c_str();
        // Only a path that exists is called "not a directory"; a missing one goes on to the next
        // check, whose errno says so. That check needs both read and search permission.
        if (access(dir, F_OK) == 0 && !std::filesystem::is_directory(settings.ca_path))
            throw bad_setting("--capath", settings.ca_path, "not a directory");
        if (access(dir, R_OK | X_OK) != 0)
            throw bad_setting("--capath", settings.ca_path, std::strerror(errno));
        if (context.add_verify_path(settings.ca_path, error))
            throw bad_setting("--capath", settings.ca_path, error.message());
    }
    // Without a client certificate there is nothing more to load, but a key given alone is refused
    // rather than ignored.
    if (settings.certificate.empty()) {
        if (!settings.private_key.empty())
            throw bad_setting("--key", settings.private_key, "no --cert gives its certificate");
        return;
    }
    // An encrypted key fails to load instead of asking for a passphrase on the terminal.
    bool encrypted = false;
    // OpenSSL calls this only when the key needs a passphrase, so the flag tells an encrypted key
    // from one that is unusable for another reason. It refers to a local variable, so the callback
    // must be replaced before this function returns.
    context.set_password_callback([&encrypted](std::size_t, ssl::context::password_purpose) {
        encrypted = true;
        return "";
    });
    if (context.use_certificate_chain_file(settings.certificate, error))
        throw bad_setting("--cert", settings.certificate, error.message());
    // Without --key the private key is expected in the --cert file too, and errors then name
    // --cert, the option the user really gave.
    const bool key_apart = !settings.private_key.empty();
    const std::string& key_file = key_apart ? settings.private_key : settings.certificate;
    const std::string key_option = key_apart ? "--key" : "--cert";
    const bool unusable = bool(context.use_private_key_file(key_file, ssl::context::pem, error));
    // The callback lives no longer than this call.
    context.set_password_callback([](std::size_t, ssl::context::password_purpose) { return ""; });
    if (unusable && encrypted)
        throw bad_setting(key_option, key_file,
                          "the key is encrypted, and wsd takes unencrypted keys only: write one "
                          "with openssl pkey -in " +
                              key_file + " -out PLAIN.key");
    if (unusable)
        throw bad_setting(key_option, key_file, error.message());
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        throw bad_setting(
            key_option, key_file,
            "the key does not match the certificate: " +
                error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category())
                    .message());
}

void tls_handshake(channel& over, const endpoint& where, bool insecure, tls_sessions& sessions,
                   clock::time_point deadline) {
    // The channel must already hold the TLS variant of the websocket: std::get throws for the
    // other one.
    auto& tls_stream = std::get<tls_websocket>(over.websocket).next_layer();
    SSL* session = tls_stream.native_handle();
    // OpenSSL's own name check, so that a mismatch is reported as one. Server name indication
    // takes host names only, never addresses.
    const bool sni =
        where.host_is_address || SSL_set_tlsext_host_name(session, where.host.c_str()) == 1;
    bool named = sni;
    if (insecure)
        tls_stream.set_verify_mode(ssl::verify_none);
    else {
        tls_stream.set_verify_mode(ssl::verify_peer);
        // An address is matched against the certificate's IP entries and a name against its host
        // names, so each needs its own call. If the name cannot be set, the connection stops here
        // instead of going on with no name to check.
        named =
            named && (where.host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session),
                                                                            where.host.c_str()) == 1
                                            : SSL_set1_host(session, where.host.c_str()) == 1);
    }
    if (!named)
        throw over.cannot_connect("cannot check the certificate against " + where.host);
    // Must come before the handshake, since the session is offered in its first message. The key
    // is host and port, so servers on different ports of one host do not share sessions.
    sessions.resume(session, where.authority);
    over.tell([&] { return "TLS handshake with " + where.host; });
    const error_code error = over.run_step(deadline, "in the TLS handshake with", [&](auto done) {
        tls_stream.async_handshake(ssl::stream_base::client, done);
    });
    // tls_reason reads the verification result from the session. advice_for lets a dropped
    // connection or a timeout be tried again, while a certificate that fails verification gives
    // up, as it would fail again.
    if (error)
        throw over.cannot_connect("TLS handshake failed: " +
                                      tls_reason(session, error, over.uri, where.host),
                                  advice_for(error));
    tell_tls(over, session);
}

} // namespace wsd::net
