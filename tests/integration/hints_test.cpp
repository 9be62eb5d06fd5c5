// Diagnostics that name the fix: URIs that are no WebSocket URI, TLS to a server that speaks none
// or is not trusted, an encrypted key.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/tls_identity.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// One URI that wsd must turn down: `uri` goes to it as -u, and `said` is the complete text
// expected between "wsd: error: " and the line's end, including the suggestion where there is one.
struct uri_case {
    std::string name;
    std::string uri;
    std::string said;
};

class uri_hint : public testing::TestWithParam<uri_case> {};

// No server is started, since each of these URIs has to be rejected from its text alone.
TEST_P(uri_hint, says_what_was_meant) {
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), {"-u", GetParam().uri, "-m", "item", "-g", origin});

    EXPECT_EQ(result.exit_status, 3) << result.err;
    // Compared whole rather than by substring, so an extra line of output fails the test, and so
    // does a suggestion added where none is expected.
    EXPECT_EQ(result.err, "wsd: error: " + GetParam().said + "\n");
}

const uri_case uri_cases[] = {
    {"ipv6_without_brackets", "ws://::1:80/",
     "ws://::1:80/ is not a valid WebSocket URI; an IPv6 address goes in brackets: ws://[::1]:80/"},
    {"ipv6_without_brackets_or_port", "ws://::1/item",
     "ws://::1/item is not a valid WebSocket URI; an IPv6 address goes in brackets: "
     "ws://[::1]/item"},
    {"no_scheme", "127.0.0.1:80",
     "127.0.0.1:80 is not a valid WebSocket URI; did you mean ws://127.0.0.1:80?"},
    {"http_scheme", "http://127.0.0.1:9/x",
     "cannot connect to http://127.0.0.1:9/x: the scheme \"http\" is not ws or wss; did you mean "
     "ws://127.0.0.1:9/x?"},
    {"https_scheme", "https://media.example.com/",
     "cannot connect to https://media.example.com/: the scheme \"https\" is not ws or wss; did "
     "you mean wss://media.example.com/?"},
    {"blank_in_the_host", "ws://exa mple.com/", "ws://exa mple.com/ is not a valid WebSocket URI"},
};

INSTANTIATE_TEST_SUITE_P(, uri_hint, testing::ValuesIn(uri_cases), case_name());

struct tls_case {
    std::string name;
    script played;
    std::string said; // "URI" stands for the server's ws:// URI
};

class tls_hint : public testing::TestWithParam<tls_case> {};

TEST_P(tls_hint, names_the_fix) {
    scripted_server server{GetParam().played};
    temp_dir dir;
    // Trusts nothing that the test servers present.
    write_file(dir / "unrelated.pem", wsd_peer::make_self_signed("127.0.0.1").certificate_pem);
    // These variables replace OpenSSL's default certificate file and directory, so the result does
    // not depend on what the machine trusts. The directory adds nothing to the file, because
    // OpenSSL looks up certificates there by hashed file names and unrelated.pem is not one.
    const run_options trusting_nothing = {
        .environment = {{"SSL_CERT_FILE", (dir / "unrelated.pem").string()},
                        {"SSL_CERT_DIR", dir.path().string()}}};
    const std::string served = server.uri();
    // Only the scheme is swapped: everything from "://" on is kept, so host and port stay the
    // server's own whichever scheme its URI carries.
    const std::string plain_uri = "ws" + served.substr(served.find("://"));
    const std::string tls_uri = "wss" + served.substr(served.find("://"));
    std::string said = GetParam().said;
    // The port is known only once the server runs, so the table holds a placeholder that is filled
    // in here. The untrusted certificate's text has none and is left as it is.
    if (const auto at = said.find("URI"); at != std::string::npos) {
        said.replace(at, 3, plain_uri);
    }

    const run_result result =
        run_wsd(dir.path(), {"-u", tls_uri, "-m", "item", "-g", origin}, trusting_nothing);

    EXPECT_EQ(result.exit_status, 3) << result.err;
    expect_one_diagnostic(result.err);
    // Each expected text ends in a newline, which pins the hint to the end of the line while
    // leaving the reason before it free.
    EXPECT_THAT(result.err, HasSubstr(said));
}

// A plain server gets the same hint whether its script holds no reply or answers in HTTP text. The
// third server does speak TLS, so its hint is about trust instead.
const tls_case tls_cases[] = {
    {"plain_server_hanging_up",
     {.replies = {}},
     "the server does not seem to speak TLS: for a plain one, use URI\n"},
    {"plain_server_answering_in_text",
     {.raw_answers = {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}},
     "the server does not seem to speak TLS: for a plain one, use URI\n"},
    {"untrusted_certificate",
     {.replies = {}, .tls = true},
     "; to trust the server, name its certificate authority with --cacert FILE, or skip the check "
     "with -k\n"},
};

INSTANTIATE_TEST_SUITE_P(, tls_hint, testing::ValuesIn(tls_cases), case_name());

TEST(key_hint, an_encrypted_key_is_refused_with_how_to_decrypt_it) {
    scripted_server server{{.replies = {}, .tls = true}};
    temp_dir dir;
    const wsd_peer::tls_identity client = wsd_peer::make_self_signed("wsd client");
    write_file(dir / "client.pem", client.certificate_pem);
    write_file(dir / "plain.key", client.private_key_pem);
    // Writes a passphrase-protected copy of the key just made, so that encryption is the only
    // thing wrong with the pair given to wsd.
    const std::string encrypt = "openssl pkey -in " + (dir / "plain.key").string() +
                                " -aes128 -passout pass:secret -out " +
                                (dir / "client.key").string();
    // Stops here if openssl fails: without client.key, wsd would fail for a different reason.
    ASSERT_EQ(std::system(encrypt.c_str()), 0);

    const run_result result = run_wsd(
        dir.path(), with(download_args(server), {"--cert", "client.pem", "--key", "client.key"}));

    // Status 2, unlike the 3 expected of the failed connections in this file.
    EXPECT_EQ(result.exit_status, 2) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr("--key client.key: the key is encrypted, and wsd takes "
                                      "unencrypted keys only: write one with openssl pkey -in "
                                      "client.key -out PLAIN.key\n"));
    // The key has to be refused before wsd connects at all, so the server must have seen nothing.
    EXPECT_TRUE(server.finish().empty()) << "connections made";
}

// A plain web page where the endpoint should be, and a target in a directory that is not there:
// each line names what to change.
TEST(fix_hint, a_web_page_answering_the_handshake_is_no_endpoint) {
    // A complete, well-formed HTTP response, but with status 200 where a WebSocket handshake needs
    // 101.
    scripted_server server{
        {.raw_answers = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"}}};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), download_args(server));

    EXPECT_EQ(result.exit_status, 3) << result.err;
    EXPECT_EQ(result.err, "wsd: error: cannot connect to " + server.uri() +
                              ": the server refused the WebSocket handshake with HTTP 200 OK (the "
                              "URI is no WebSocket endpoint: it answers as a web page does)\n");
}

TEST(fix_hint, a_missing_directory_names_create_dirs) {
    // The advice must be the same with and without -c; each round gets its own server and
    // directory, so neither can affect the other.
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        scripted_server server{{.replies = {}}};
        temp_dir dir;
        std::vector<std::string> args = with(download_args(server), {"-o", "missing/item.mp4"});
        if (resume)
            args.push_back("-c");

        const run_result result = run_wsd(dir.path(), args);

        EXPECT_EQ(result.exit_status, 7) << result.err;
        // The start and the end of the message are checked separately, which leaves the wording
        // between them open.
        EXPECT_THAT(result.err, testing::StartsWith("wsd: error: cannot create missing/item.mp4"));
        EXPECT_THAT(result.err, HasSubstr(": No such file or directory; --create-dirs makes the "
                                          "missing directories\n"));
        server.finish();
    }
}

} // namespace
