// Where the bytes go (-o, --no-clobber), checked before connecting; the media on standard output;
// the JSON object at the end of a run.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

using wsd_test::PrintTo;

const std::string frame_header = wsd_peer::segment_header("h", "h");

script two_answers() {
    return {.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}};
}

const std::string two_answers_report =
    report_head("0_4_2", "4", "2") + progress_lines({0, 2}, 4) + "4/4\n";

// Every entry below `dir` by its relative path with its bytes; a directory as its path and "/".
directory_listing tree_contents(const std::filesystem::path& dir) {
    directory_listing contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_directory()) {
            contents[name + "/"] = "";
        } else {
            contents[name] = file_bytes(entry.path()).value_or("");
        }
    }
    return contents;
}

// Neither root nor nobody, as whom an unprivileged run goes.
constexpr uid_t another_user = 1;

struct target_case {
    std::string name;
    std::vector<std::string> more_args;
    // Made before the run; "locked/" is then made read-only, "sticky/" sticky and writable by all
    // with what it holds given to another user, and wsd runs unprivileged.
    directory_listing before;
    int exit_status;
    // What the report's last line names, or for a failure what the diagnostic says.
    std::string said;
    // Every entry afterwards.
    directory_listing after;
    bool connects = true;
    std::string item = "item";
};

class output_target : public testing::TestWithParam<target_case> {};

TEST_P(output_target, saves_there_or_fails_before_connecting) {
    const target_case& c = GetParam();
    scripted_server server{two_answers()};
    temp_dir dir;
    make_entries(dir.path(), c.before);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    if (c.before.contains("locked/")) {
        std::filesystem::permissions(dir / "locked", std::filesystem::perms(0555));
    }
    if (c.before.contains("sticky/")) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "only root can give a file to another user";
        }
        std::filesystem::permissions(dir / "sticky", std::filesystem::perms(01777));
        for (const auto& entry : std::filesystem::directory_iterator(dir / "sticky")) {
            ASSERT_EQ(lchown(entry.path().c_str(), another_user, another_user), 0);
        }
    }
    std::vector<std::string> args = download_args(server, c.item);
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());

    // As root, file modes bind only someone else.
    const run_result result =
        run_wsd(dir.path(), args,
                {.unprivileged = c.before.contains("locked/") || c.before.contains("sticky/")});

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const bool to_stdout = c.said == "written to standard output";
    if (c.exit_status == 0 && c.connects) {
        const std::string report = two_answers_report + c.said + "\n";
        EXPECT_EQ(to_stdout ? result.err : result.out, report);
        EXPECT_EQ(to_stdout ? result.out : result.err, to_stdout ? "abcd" : "");
    } else if (c.exit_status == 0) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.said);
    } else {
        EXPECT_EQ(result.out, "");
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr(c.said));
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));
    if (c.before.contains("locked/")) {
        std::filesystem::permissions(dir / "locked", std::filesystem::perms(0755));
    }
    expect_same_contents(tree_contents(dir.path()), c.after);
    const auto& connections = server.finish();
    if (c.connects) {
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].messages, requests_shown_in(two_answers_report));
        EXPECT_EQ(connections[0].messages[0].payload, c.item);
    } else {
        EXPECT_THAT(connections, IsEmpty()) << "connections made";
    }
}

const directory_listing with_sub = {{"sub/", ""}};
const directory_listing others_in_sticky = {{"sticky/", ""}, {"sticky/item.mp4", "earlier"}};
const std::string too_long_name(256, 'n');
const directory_listing earlier_in_sub = {{"sub/", ""}, {"sub/item.mp4", "earlier"}};

const target_case targets[] = {
    {"no_output_option", {}, {}, 0, "saved as item.mp4", {{"item.mp4", "abcd"}}},
    {"plain_name", {"-o", "out.mp4"}, {}, 0, "saved as out.mp4", {{"out.mp4", "abcd"}}},
    {"path_in_a_subdirectory",
     {"--output", "sub/out.mp4"},
     with_sub,
     0,
     "saved as sub/out.mp4",
     {{"sub/", ""}, {"sub/out.mp4", "abcd"}}},
    {"existing_directory",
     {"-o", "sub"},
     earlier_in_sub,
     0,
     "saved as sub/item.mp4",
     {{"sub/", ""}, {"sub/item.mp4", "abcd"}}},
    {"existing_directory_with_a_slash",
     {"-o", "sub/"},
     with_sub,
     0,
     "saved as sub/item.mp4",
     {{"sub/", ""}, {"sub/item.mp4", "abcd"}}},
    {"standard_output",
     {"-o", "-"},
     earlier_download,
     0,
     "written to standard output",
     earlier_download},
    {"missing_directory",
     {"-o", "nodir/out.mp4"},
     {},
     7,
     "nodir/out.mp4: No such file or directory",
     {},
     false},
    {"missing_directory_ending_in_a_slash",
     {"-o", "nodir/"},
     {},
     7,
     "nodir/item.mp4: No such file or directory",
     {},
     false},
    {"identifier_naming_a_missing_directory",
     {},
     {},
     7,
     "nodir/item.mp4: No such file or directory",
     {},
     false,
     "nodir/item"},
    {"directory_is_a_file",
     {"-o", "f/out.mp4"},
     {{"f", "a file\n"}},
     7,
     "f/out.mp4: Not a directory",
     {{"f", "a file\n"}},
     false},
    {"directory_not_writable",
     {"-o", "locked/out.mp4"},
     {{"locked/", ""}},
     7,
     "locked/out.mp4: Permission denied",
     {{"locked/", ""}},
     false},
    {"directory_named_like_the_target",
     {},
     {{"item.mp4/", ""}},
     7,
     "item.mp4: Is a directory",
     {{"item.mp4/", ""}},
     false},
    {"directory_named_like_the_target_inside_the_output_directory",
     {"-o", "sub"},
     {{"sub/", ""}, {"sub/item.mp4/", ""}},
     7,
     "sub/item.mp4: Is a directory",
     {{"sub/", ""}, {"sub/item.mp4/", ""}},
     false},
    // With -c the same checks, made before connecting without leaving a file behind.
    {"continued_to_the_target", {"-c"}, {}, 0, "saved as item.mp4", {{"item.mp4", "abcd"}}},
    {"continued_into_a_missing_directory",
     {"-c", "-o", "nodir/out.mp4"},
     {},
     7,
     "cannot create nodir/out.mp4: No such file or directory",
     {},
     false},
    {"continued_through_a_file",
     {"-c", "-o", "f/out.mp4"},
     {{"f", "a file\n"}},
     7,
     "cannot create f/out.mp4: Not a directory",
     {{"f", "a file\n"}},
     false},
    {"continued_into_a_directory_not_writable",
     {"-c", "-o", "locked/out.mp4"},
     {{"locked/", ""}},
     7,
     "cannot create locked/out.mp4: Permission denied",
     {{"locked/", ""}},
     false},
    {"continued_to_a_directory_named_like_the_target",
     {"-c"},
     {{"item.mp4/", ""}},
     7,
     "cannot save item.mp4: Is a directory",
     {{"item.mp4/", ""}},
     false},
    // The rename after the download would fail on these: they are found before connecting.
    {"name_too_long",
     {"-o", too_long_name},
     {},
     7,
     "cannot save " + too_long_name + ": File name too long",
     {},
     false},
    {"continued_to_a_name_too_long",
     {"-c", "-o", too_long_name},
     {},
     7,
     "cannot save " + too_long_name + ": File name too long",
     {},
     false},
    {"file_of_another_user_in_a_sticky_directory",
     {"-o", "sticky/item.mp4"},
     others_in_sticky,
     7,
     "cannot save sticky/item.mp4: Operation not permitted (it belongs to another user, in a "
     "sticky directory)",
     others_in_sticky,
     false},
    {"continued_to_a_file_of_another_user_in_a_sticky_directory",
     {"-c", "-o", "sticky/item.mp4"},
     others_in_sticky,
     7,
     "cannot save sticky/item.mp4: Operation not permitted (it belongs to another user, in a "
     "sticky directory)",
     others_in_sticky,
     false},
    {"new_file_in_a_sticky_directory",
     {"-o", "sticky/out.mp4"},
     others_in_sticky,
     0,
     "saved as sticky/out.mp4",
     {{"sticky/", ""}, {"sticky/item.mp4", "earlier"}, {"sticky/out.mp4", "abcd"}}},
    {"no_clobber_without_a_file",
     {"--no-clobber"},
     {},
     0,
     "saved as item.mp4",
     {{"item.mp4", "abcd"}}},
    {"no_clobber_with_a_file",
     {"--no-clobber"},
     earlier_download,
     0,
     "wsd: item.mp4 already exists, not replaced\n",
     earlier_download,
     false},
    {"no_clobber_with_a_file_in_the_output_directory",
     {"--no-clobber", "-o", "sub"},
     earlier_in_sub,
     0,
     "wsd: sub/item.mp4 already exists, not replaced\n",
     earlier_in_sub,
     false},
    {"create_dirs_nested",
     {"--create-dirs", "-o", "a/b/c/out.mp4"},
     {},
     0,
     "saved as a/b/c/out.mp4",
     {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/out.mp4", "abcd"}}},
    {"create_dirs_ending_in_a_slash",
     {"--create-dirs", "-o", "a/b/"},
     {},
     0,
     "saved as a/b/item.mp4",
     {{"a/", ""}, {"a/b/", ""}, {"a/b/item.mp4", "abcd"}}},
    {"create_dirs_existing",
     {"--create-dirs", "-o", "sub/item.mp4"},
     earlier_in_sub,
     0,
     "saved as sub/item.mp4",
     {{"sub/", ""}, {"sub/item.mp4", "abcd"}}},
    {"create_dirs_where_a_file_stands",
     {"--create-dirs", "-o", "f/a/out.mp4"},
     {{"f", "a file"}},
     7,
     "cannot create the directory f/a of f/a/out.mp4: Not a directory",
     {{"f", "a file"}},
     false},
};

INSTANTIATE_TEST_SUITE_P(, output_target, testing::ValuesIn(targets), case_name());

// The directories of an identifier that holds a path, as the umask leaves them.
TEST(create_dirs, makes_directories_as_the_umask_leaves_them) {
    scripted_server server{two_answers()};
    temp_dir dir;
    const mode_t earlier = umask(027);
    const run_result result =
        run_wsd(dir.path(), with(download_args(server, "a/b/item"), {"--create-dirs"}));
    umask(earlier);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "a/b/item.mp4"), "abcd");
    for (const char* made : {"a", "a/b"}) {
        struct stat status {};
        ASSERT_EQ(stat((dir / made).c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 07777, 0750u) << made;
    }
}

// A file that appears under the target's name during the download is not replaced.
TEST(no_clobber, keeps_a_file_that_appeared_meanwhile) {
    const std::string frames =
        frame_bytes(frame_header + "abcd") + frame_bytes(wsd_peer::end_marker);
    scripted_server server{
        {.replies = {{text("0_4_4")}, {trickle(frames, std::chrono::milliseconds(50))}}}};
    temp_dir dir;
    wsd_run run(dir.path(), {"-u", server.uri(), "-m", "item", "-g", origin, "--no-clobber"});
    ASSERT_TRUE(server.await_messages(2, std::chrono::seconds(10)));
    write_file(dir / "item.mp4", "appeared meanwhile");

    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 7) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr("cannot save item.mp4: File exists"));
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", "appeared meanwhile"}});
}

TEST(standard_output, carries_exactly_the_media_of_large_and_small_frames) {
    // A frame far larger than what is held at once, then frames around the size of a read; with
    // their headers first, none is held in a file, and none need be made.
    const std::string media = patterned((40 << 20) + 3 * 65536 + 5);
    std::string frames = frame_bytes(frame_header + media.substr(0, 40 << 20));
    for (std::size_t at = 40 << 20; at < media.size(); at += 65536) {
        frames += frame_bytes(frame_header + media.substr(at, 65536));
    }
    frames += frame_bytes(wsd_peer::end_marker);
    const std::string size = std::to_string(media.size());
    const std::string reply = wsd_peer::size_reply(media.size(), media.size());
    scripted_server server{{.replies = {{text(reply)}, {raw(frames)}}}};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), {"-o", "-"});

    const run_result result =
        run_wsd(dir.path(), args, {.environment = {{"TMPDIR", (dir / "missing").string()}}});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents({{"stdout", result.out}}, {{"stdout", media}});
    EXPECT_EQ(result.err, report_head(reply, size, size) + "0/" + size + "\r" + size + "/" + size +
                              "\nwritten to standard output\n");
    EXPECT_THAT(directory_contents(dir.path()), IsEmpty());
}

// A reader that has gone away ends the run as soon as the first bytes cannot be written, not
// when the download is over: here the server would never send the second answer.
TEST(standard_output, reader_gone_ends_the_run_at_once_with_7) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), {stall()}}}};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), {"-o", "-"});

    const run_result result =
        run_wsd(dir.path(), args, {.standard_output = run_options::output::reader_gone});

    EXPECT_EQ(result.exit_status, 7) << result.err;
    const std::string report = report_head("0_4_2", "4", "2") + progress_lines({0}, 4);
    ASSERT_TRUE(result.err.starts_with(report)) << result.err;
    const std::string diagnostic = result.err.substr(report.size());
    expect_one_diagnostic(diagnostic);
    EXPECT_THAT(diagnostic, HasSubstr("standard output: Broken pipe"));
    EXPECT_EQ(server.finish()[0].messages, requests_shown_in(report));
}

struct json_case {
    std::string name;
    script played;
    std::vector<std::string> more_args;
    int exit_status;
    std::string path;
    std::size_t bytes;
    nlohmann::json total_size;
    nlohmann::json segment_size;
    // Found in the error field and the diagnostic; empty for a success.
    std::string error;
};

class json_object : public testing::TestWithParam<json_case> {};

TEST_P(json_object, replaces_the_report_with_one_line_field_by_field) {
    const json_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.push_back("--json");
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const bool to_stdout = c.path == "-";
    const std::string& line = to_stdout ? result.err : result.out;
    std::string diagnostics = to_stdout ? "" : result.err;
    if (to_stdout) {
        EXPECT_EQ(result.out, "abcd");
    }
    ASSERT_TRUE(line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1)
        << "not one line: " << testing::PrintToString(line);
    const nlohmann::json object = nlohmann::json::parse(line);
    EXPECT_EQ(object.at("status"), c.exit_status);
    EXPECT_EQ(object.at("path"), c.path);
    EXPECT_EQ(object.at("bytes"), c.bytes);
    EXPECT_EQ(object.at("total_size"), c.total_size);
    EXPECT_EQ(object.at("segment_size"), c.segment_size);
    EXPECT_TRUE(object.at("seconds").is_number());
    EXPECT_GE(object.at("seconds").get<double>(), 0.0);
    EXPECT_LT(object.at("seconds").get<double>(), 30.0);
    EXPECT_EQ(object.at("retries"), 0);
    if (c.error.empty()) {
        EXPECT_FALSE(object.contains("error")) << line;
        EXPECT_EQ(diagnostics, "");
        EXPECT_EQ(object.size(), 7u) << line;
    } else {
        EXPECT_THAT(object.at("error").get<std::string>(), HasSubstr(c.error));
        expect_one_diagnostic(diagnostics);
        EXPECT_EQ(diagnostics, "wsd: error: " + object.at("error").get<std::string>() + "\n");
    }
}

const json_case json_cases[] = {
    {"saved", two_answers(), {}, 0, "item.mp4", 4, 4, 2, ""},
    {"saved_in_a_directory_quietly",
     two_answers(),
     {"-o", "./", "-q"},
     0,
     "./item.mp4",
     4,
     4,
     2,
     ""},
    {"written_to_standard_output", two_answers(), {"-o", "-"}, 0, "-", 4, 4, 2, ""},
    {"connection_lost_in_the_second_answer",
     {.replies = {{text("0_4_2")}, answer("ab"), {drop()}}},
     {},
     5,
     "item.mp4",
     2,
     4,
     2,
     "failed while the answer at offset 2 was awaited"},
    {"size_reply_malformed",
     {.replies = {{text("no sizes")}}},
     {},
     4,
     "item.mp4",
     0,
     nullptr,
     nullptr,
     "size"},
    {"target_not_writable_before_connecting",
     two_answers(),
     {"-o", "nodir/x.mp4"},
     7,
     "nodir/x.mp4",
     0,
     nullptr,
     nullptr,
     "cannot create nodir/x.mp4: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(, json_object, testing::ValuesIn(json_cases), case_name());

} // namespace
