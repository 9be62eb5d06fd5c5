// Trust and identity for wss://: a test authority with an intermediate trusted through --cacert
// and --capath, -k with a warning on every run, client certificates, and TLS files that cannot
// be used, refused with 2 before connecting, over ws:// too.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

using wsd_peer::certificate_use;

// Compared with the whole of standard error, so a second line, or a missing newline, fails the
// test.
const std::string insecure_warning =
    "wsd: warning: --insecure: the server's certificate and name are not checked\n";

// A root, an intermediate under it, and a server and a client certificate from the intermediate.
struct test_authority {
    // Members are initialised in the order they are declared, and each certificate is signed by
    // one above it. Moving root or intermediate below a member that uses it would sign with an
    // identity not yet made.
    wsd_peer::tls_identity root = wsd_peer::make_root_authority("wsd test root");
    wsd_peer::tls_identity intermediate =
        wsd_peer::make_issued(root, "wsd test intermediate", certificate_use::authority);
    wsd_peer::tls_identity server =
        wsd_peer::make_issued(intermediate, "127.0.0.1", certificate_use::server);
    wsd_peer::tls_identity client =
        wsd_peer::make_issued(intermediate, "wsd client", certificate_use::client);
};

// Serves a four-byte item in a single answer. Passing a client authority makes the server demand a
// client certificate; the empty default asks for none.
script whole_file(std::optional<wsd_peer::tls_identity> identity = std::nullopt,
                  std::string client_authority = "") {
    return {.replies = {{text("0_4_4")}, answer("abcd")},
            .identity = std::move(identity),
            .client_authority_pem = std::move(client_authority),
            .tls = true};
}

// The whole of standard output for a run that succeeds. Progress starts at 0/4 and ends in a
// carriage return, so 4/4 overwrites it on a terminal; the single answer brings all four bytes,
// hence no step between.
const std::string saved = report_head("0_4_4", "4", "4") + "0/4\r4/4\nsaved as item.mp4\n";

// Trusts nothing the test servers present, whatever the machine trusts.
run_options trusting_nothing(const temp_dir& dir) {
    // OpenSSL takes its default file and directory from these two variables. Both are set, or the
    // machine's own store could still be consulted through the other. The certificate in the file
    // is made here and presented by no server, and the directory has no hash-named entry to be
    // found by.
    write_file(dir / "unrelated.pem", wsd_peer::make_self_signed("127.0.0.1").certificate_pem);
    return {.environment = {{"SSL_CERT_FILE", (dir / "unrelated.pem").string()},
                            {"SSL_CERT_DIR", dir.path().string()}}};
}

struct trust_case {
    std::string name;
    // Files written into the run's directory, then wsd's extra arguments; "DIR" is that directory.
    std::string root_file;
    std::vector<std::string> args;
    int exit_status;
    // Part of the one diagnostic expected of a failure; rows that succeed leave it empty, as it is
    // not looked at then.
    std::string said = "";
};

class trust_option : public testing::TestWithParam<trust_case> {};

TEST_P(trust_option, decides_which_servers_are_trusted) {
    const trust_case& c = GetParam();
    const test_authority authority;
    scripted_server server{whole_file(authority.server)};
    temp_dir trust;
    const run_options options = trusting_nothing(trust);
    // A directory below the one that holds unrelated.pem, so a case can reach that file as
    // DIR/../unrelated.pem while --capath DIR does not see it.
    std::filesystem::create_directory(trust / "anchors");
    if (!c.root_file.empty()) {
        write_file(trust / "anchors" / c.root_file, authority.root.certificate_pem);
        // OpenSSL looks certificates up in a directory by names made from a hash of the subject.
        // Without these links root.pem would lie in the directory and --capath would still not
        // find it.
        ASSERT_EQ(std::system(("openssl rehash " + (trust / "anchors").string()).c_str()), 0);
    }
    std::vector<std::string> args = download_args(server);
    // Taken by value because the placeholder is replaced in place: "DIR/root.pem" becomes the
    // anchors path followed by "/root.pem", while "--cacert" holds no DIR and passes unchanged.
    // Only the first DIR of an argument is replaced.
    for (std::string arg : c.args) {
        if (const auto at = arg.find("DIR"); at != std::string::npos) {
            arg.replace(at, 3, (trust / "anchors").string());
        }
        args.push_back(arg);
    }
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args, options);

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    if (c.exit_status == 0) {
        EXPECT_EQ(result.out, saved);
        // Trust gained through a given file or directory is silent, unlike -k, which warns.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    } else {
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr(c.said));
    }
}

// The failing rows end with 3, not 2: unrelated.pem and the empty directory can be loaded, and it
// is the server's chain that then fails to verify.
const trust_case trust_cases[] = {
    {"system_store_without_the_authority", "", {}, 3, "certificate verify failed"},
    {"cacert_names_the_root", "root.pem", {"--cacert", "DIR/root.pem"}, 0},
    {"capath_holds_the_root", "root.pem", {"--capath", "DIR"}, 0},
    {"cacert_without_the_root",
     "",
     {"--cacert", "DIR/../unrelated.pem"},
     3,
     "unable to get local issuer certificate"},
    {"capath_without_the_root", "", {"--capath", "DIR"}, 3, "certificate verify failed"},
};

INSTANTIATE_TEST_SUITE_P(, trust_option, testing::ValuesIn(trust_cases), case_name());

TEST(trust_store, cacert_replaces_the_system_store) {
    const test_authority authority;
    scripted_server server{whole_file(authority.server)};
    temp_dir dir;
    // The server is trusted by the environment's store, but not by the given bundle.
    run_options options = trusting(server, dir.path());
    write_file(dir / "root.pem", authority.root.certificate_pem);
    write_file(dir / "other.pem", wsd_peer::make_root_authority("other").certificate_pem);
    // Replaces the whole environment that trusting() set up, leaving the root as the store's only
    // source. Were --cacert added to that store instead of taking its place, the run would succeed
    // and the expected 3 would not be seen.
    options.environment = {{"SSL_CERT_FILE", (dir / "root.pem").string()}};

    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), {"--cacert", (dir / "other.pem").string()});
    const run_result result = run_wsd(dir.path(), args, options);

    EXPECT_EQ(result.exit_status, 3) << result.err;
}

struct insecure_case {
    std::string name;
    certificate_terms certificate;
};

class insecure_option : public testing::TestWithParam<insecure_case> {};

TEST_P(insecure_option, downloads_from_an_unchecked_server_and_warns_each_time) {
    scripted_server server{{.replies = {{text("0_4_4")}, answer("abcd")},
                            .tls = true,
                            .certificate = GetParam().certificate}};
    // Both spellings go to the same server, each with a fresh directory, so a file saved under the
    // first flag cannot pass for a download under the second.
    for (const char* flag : {"-k", "--insecure"}) {
        SCOPED_TRACE(flag);
        temp_dir dir;
        std::vector<std::string> args = download_args(server);
        args.push_back(flag);

        // With nothing trusted, success can be put down to the flag alone.
        const run_result result = run_wsd(dir.path(), args, trusting_nothing(dir));

        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, saved);
        EXPECT_EQ(result.err, insecure_warning);
        EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    }
}

// One row for each check that -k gives up: the issuer, the host's name and the dates. The last
// certificate's validity ended 24 hours ago.
const insecure_case insecure_cases[] = {
    {"untrusted_certificate", {}},
    {"certificate_for_another_host", {.host = "other.example"}},
    {"expired_certificate",
     {.not_before = std::chrono::hours(-48), .not_after = std::chrono::hours(-24)}},
};

INSTANTIATE_TEST_SUITE_P(, insecure_option, testing::ValuesIn(insecure_cases), case_name());

struct client_certificate_case {
    std::string name;
    // Which files go to --cert and --key: "chain+key" in one file, or apart.
    std::vector<std::string> args;
    int exit_status;
};

class client_certificate : public testing::TestWithParam<client_certificate_case> {};

TEST_P(client_certificate, is_what_a_demanding_server_lets_in) {
    const client_certificate_case& c = GetParam();
    const test_authority authority;
    // The server is given the root as the authority for clients, while the client certificate is
    // issued by the intermediate, so letting it in takes a chain through both.
    scripted_server server{whole_file(authority.server, authority.root.certificate_pem)};
    temp_dir dir;
    write_file(dir / "root.pem", authority.root.certificate_pem);
    write_file(dir / "client.pem", authority.client.certificate_pem);
    write_file(dir / "client.key", authority.client.private_key_pem);
    write_file(dir / "client-and-key.pem",
               authority.client.certificate_pem + authority.client.private_key_pem);
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), {"--cacert", (dir / "root.pem").string()});
    for (const std::string& file : c.args) {
        // Options are told from file names by their leading dash: "--cert" passes as it is and
        // "client.pem" becomes a path in the run's directory. A file name in a row must therefore
        // not begin with a dash.
        args.push_back(file.starts_with("-") ? file : (dir / file).string());
    }

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    if (c.exit_status == 0) {
        EXPECT_EQ(result.out, saved);
        EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    } else {
        expect_one_diagnostic(result.err);
    }
}

const client_certificate_case client_certificates[] = {
    {"none_presented", {}, 3},
    {"certificate_and_key_in_one_file", {"--cert", "client-and-key.pem"}, 0},
    {"key_in_a_file_of_its_own", {"--cert", "client.pem", "--key", "client.key"}, 0},
};

INSTANTIATE_TEST_SUITE_P(, client_certificate, testing::ValuesIn(client_certificates), case_name());

struct unusable_file_case {
    std::string name;
    std::vector<std::string> args;
    std::string said;
    // The server speaks plain ws://: the files are checked all the same.
    bool plain = false;
};

class unusable_tls_file : public testing::TestWithParam<unusable_file_case> {};

TEST_P(unusable_tls_file, is_refused_with_2_before_connecting) {
    const unusable_file_case& c = GetParam();
    const test_authority authority;
    script played = whole_file(authority.server);
    played.tls = !c.plain;
    scripted_server server{played};
    temp_dir dir;
    write_file(dir / "client.pem", authority.client.certificate_pem);
    // A well-formed key that belongs to a different certificate, so pairing it with client.pem
    // fails on the mismatch and not on reading the file.
    write_file(dir / "other.key", wsd_peer::make_self_signed("x").private_key_pem);
    write_file(dir / "text.pem", "no certificate here\n");
    std::filesystem::create_directory(dir / "dir");
    std::vector<std::string> args = download_args(server);
    for (const std::string& arg : c.args) {
        args.push_back(arg.starts_with("-") ? arg : (dir / arg).string());
    }

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr(c.said));
    // Exit status 2 alone would not show when the files were checked; that no connection was made
    // does.
    EXPECT_TRUE(server.finish().empty()) << "connections made";
}

// Names such as missing.pem are never written by the test. client.pem holds no private key, which
// is why --cert alone is refused with it, and other.key is refused without --cert although it can
// be read.
const unusable_file_case unusable_files[] = {
    {"cacert_missing", {"--cacert", "missing.pem"}, "--cacert"},
    {"cacert_without_certificates", {"--cacert", "text.pem"}, "no certificate or crl found"},
    {"capath_missing", {"--capath", "missing"}, "No such file or directory"},
    {"capath_a_file", {"--capath", "text.pem"}, "not a directory"},
    {"cert_missing", {"--cert", "missing.pem"}, "--cert"},
    {"cert_without_a_certificate", {"--cert", "text.pem"}, "--cert"},
    {"cert_without_its_key", {"--cert", "client.pem"}, "--cert"},
    {"key_of_another_certificate", {"--cert", "client.pem", "--key", "other.key"}, "--key"},
    {"key_missing", {"--cert", "client.pem", "--key", "missing.key"}, "--key"},
    {"key_without_cert", {"--key", "other.key"}, "no --cert gives its certificate"},
    {"cert_a_directory", {"--cert", "dir"}, "--cert"},
    {"cacert_missing_over_ws", {"--cacert", "missing.pem"}, "--cacert", true},
    {"key_of_another_certificate_over_ws",
     {"--cert", "client.pem", "--key", "other.key"},
     "--key",
     true},
};

INSTANTIATE_TEST_SUITE_P(, unusable_tls_file, testing::ValuesIn(unusable_files), case_name());

} // namespace
