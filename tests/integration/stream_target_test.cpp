// Targets that are no regular file (devices, FIFOs, sockets, standard output by another name) are
// written into as streams and stay what they are; a symbolic link to a regular file stays a link,
// and the file it names is replaced.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace wsd_test;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

script two_answers() {
    return {.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}};
}

const std::string two_answers_report =
    report_head("0_4_2", "4", "2") + progress_lines({0, 2}, 4) + "4/4\n";

struct device_case {
    std::string name;
    // Shell lines run in the child's mount namespace before wsd, and after it.
    std::string before;
    std::vector<std::string> more_args;
    std::string after;
    int exit_status;
    std::string out;
    // What the diagnostic says, or for a success stderr whole.
    std::string err;
    // What the lines after wsd wrote to the file "after", and the bytes of "got".
    std::string after_shows;
    std::string got = "";
};

class device_target : public testing::TestWithParam<device_case> {};

// wsd runs inside a shell in a mount namespace with a /dev of its own, where the devices and the
// FIFO are made; what became of them is told through a file of the run's directory.
TEST_P(device_target, is_written_into_and_stays_what_it_is) {
    const device_case& c = GetParam();
    scripted_server server{two_answers()};
    temp_dir dir;
    const std::string shell = c.before + "\n\"$@\"; status=$?\n" + c.after + "\nexit $status\n";
    std::vector<std::string> args = {"-c", shell, "sh", WSD_BINARY};
    for (const std::vector<std::string>& part : {download_args(server), c.more_args}) {
        args.insert(args.end(), part.begin(), part.end());
    }

    const run_result result =
        run_wsd(dir.path(), args, {.private_dev = true, .program = "/bin/sh"});

    if (result.exit_status == 125) {
        GTEST_SKIP() << "no mount namespace with a /dev of its own here";
    }
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (c.exit_status == 0) {
        EXPECT_EQ(result.err, c.err);
    } else {
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr(c.err));
    }
    EXPECT_EQ(file_bytes(dir / "after"), c.after_shows);
    if (!c.got.empty()) {
        EXPECT_EQ(file_bytes(dir / "got"), c.got);
    }
}

const std::string kind_of_null = "stat -c %F /dev/null > after";

const device_case device_cases[] = {
    {"null",
     "",
     {"-o", "/dev/null"},
     kind_of_null,
     0,
     two_answers_report + "written to /dev/null\n",
     "",
     "character special file\n"},
    {"full",
     "",
     {"-o", "/dev/full"},
     "stat -c %F /dev/full > after",
     7,
     report_head("0_4_2", "4", "2") + "0/4\r",
     "cannot write /dev/full: No space left on device",
     "character special file\n"},
    {"fifo_with_its_reader",
     "mkfifo /dev/media && { cat /dev/media > got & }",
     {"-o", "/dev/media"},
     "wait; stat -c %F /dev/media > after",
     0,
     two_answers_report + "written to /dev/media\n",
     "",
     "fifo\n",
     "abcd"},
    // The media goes to standard output, so the report goes to standard error, as for -o -.
    {"standard_output_by_name",
     "",
     {"-o", "/dev/stdout"},
     "[ -L /dev/stdout ] && echo link > after",
     0,
     "abcd",
     two_answers_report + "written to standard output\n",
     "link\n"},
    {"standard_output_by_descriptor",
     "",
     {"-o", "/dev/fd/1"},
     "[ -L /dev/fd ] && echo link > after",
     0,
     "abcd",
     two_answers_report + "written to standard output\n",
     "link\n"},
    {"link_to_a_device",
     "ln -s /dev/null linked",
     {"-o", "linked"},
     kind_of_null + "; [ -L linked ] && echo link >> after",
     0,
     two_answers_report + "written to linked\n",
     "",
     "character special file\nlink\n"},
    {"continued",
     "",
     {"-c", "-o", "/dev/null"},
     kind_of_null + "; ls >> after",
     2,
     "",
     "-c cannot continue a download written into /dev/null, which is no regular file",
     "character special file\nafter\n"},
};

INSTANTIATE_TEST_SUITE_P(, device_target, testing::ValuesIn(device_cases), case_name());

// A socket at the target's name is connected to and given the media.
TEST(socket_target, is_connected_to_and_given_the_media) {
    scripted_server server{two_answers()};
    temp_dir dir;
    const std::string path = (dir / "media.sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::string got;
    std::thread reader([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        for (ssize_t n; peer >= 0 && (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(peer);
    });

    const run_result result = run_wsd(dir.path(), with(download_args(server), {"-o", path}));
    reader.join();
    ::close(listener);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, two_answers_report + "written to " + path + "\n");
    EXPECT_EQ(got, "abcd");
}

struct link_case {
    std::string name;
    // The link's name and what it points to, as given to symlink().
    std::string link;
    std::string points_to;
    std::vector<std::string> more_args;
    // Where the bytes land, relative to the run's directory, and the report's last line.
    std::string saved;
    std::string last_line;
};

class link_target : public testing::TestWithParam<link_case> {};

TEST_P(link_target, stays_a_link_and_the_file_it_names_is_replaced) {
    const link_case& c = GetParam();
    scripted_server server{two_answers()};
    temp_dir dir;
    std::filesystem::create_directories(dir / "sub" / "deeper");
    write_file(dir / c.saved, "earlier");
    std::filesystem::create_symlink(c.points_to, dir / c.link);

    const run_result result = run_wsd(dir.path(), with(download_args(server), c.more_args));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, two_answers_report + c.last_line + "\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / c.link));
    EXPECT_EQ(std::filesystem::read_symlink(dir / c.link), c.points_to);
    EXPECT_EQ(file_bytes(dir / c.saved), "abcd");
    // Nothing was left beside either.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()),
                            std::filesystem::recursive_directory_iterator()),
              4);
}

const link_case link_cases[] = {
    {"item_name_to_a_file_beside", "item.mp4", "real.mp4", {}, "real.mp4", "saved as real.mp4"},
    {"output_to_a_file_in_a_subdirectory",
     "out.mp4",
     "sub/deeper/real.mp4",
     {"-o", "out.mp4"},
     "sub/deeper/real.mp4",
     "saved as sub/deeper/real.mp4"},
    {"link_in_a_subdirectory_pointing_up",
     "sub/item.mp4",
     "../real.mp4",
     {"-o", "sub/"},
     "real.mp4",
     "saved as sub/../real.mp4"},
    {"continued_beside_the_file",
     "item.mp4",
     "sub/deeper/real.mp4",
     {"-c"},
     "sub/deeper/real.mp4",
     "saved as sub/deeper/real.mp4"},
};

INSTANTIATE_TEST_SUITE_P(, link_target, testing::ValuesIn(link_cases), case_name());

} // namespace
