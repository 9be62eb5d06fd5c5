// Self-signed TLS identities for the example server and the tests, made at run time so that no
// private key is ever stored in the repository.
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

} // namespace wsd_peer
