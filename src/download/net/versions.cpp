/*
 * Puts together the text that names the libraries, protocols and features of the program, asking
 * OpenSSL and c-ares for their versions at run time and taking those of Boost and nlohmann_json
 * from macros fixed at compile time.
 */
#include "download/net/versions.hpp"

#include <ares.h>
#include <boost/version.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace wsd::net {

// BOOST_VERSION packs three numbers into one: 204503 would be split into 2, 45 and 3.
std::string build_description() {
    // The versions run with, where a library tells them; the ones built with otherwise.
    const std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                              std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                              std::to_string(BOOST_VERSION % 100);
    const std::string json = std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                             std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                             std::to_string(NLOHMANN_JSON_VERSION_PATCH);
    return std::string("Libraries: OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING) +
           " Boost/" + boost + " c-ares/" + ares_version(nullptr) + " nlohmann_json/" + json +
           "\n"
           "Protocols: ws wss\n"
           "Features: TLS TLS-session-resumption HTTP-proxy SOCKS5-proxy IPv4 IPv6 "
           "checksums(sha-256 sha-512 sha-1 md5)\n";
}

} // namespace wsd::net
