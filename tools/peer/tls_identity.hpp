// TLS identities (self-signed, or issued by a test authority) for the example server and the tests,
// made at run time so that no private key is ever stored in the repository.
#pragma once

#include <chrono>
#include <string>

namespace wsd_peer {

struct tls_identity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A self-signed certificate for `host` (a DNS name, or an IP address for an IP SAN) that is valid
// from `not_before` to `not_after` seconds relative to now (negative values lie in the past).
tls_identity make_self_signed(const std::string& host,
                              std::chrono::seconds not_before = std::chrono::hours(-1),
                              std::chrono::seconds not_after = std::chrono::hours(24));

// A certificate authority for tests, valid from an hour ago for a day.
tls_identity make_root_authority(const std::string& name);

enum class certificate_use { server, client, authority };

// A certificate for `name` (a DNS name or an IP address, for a server or a client; a common name
// for an intermediate authority) issued by `issuer`, valid from an hour ago for a day. Its
// certificate_pem is the chain a peer presents: the new certificate, then the issuer's chain
// unless the issuer is the root.
tls_identity make_issued(const tls_identity& issuer, const std::string& name, certificate_use use);

} // namespace wsd_peer
