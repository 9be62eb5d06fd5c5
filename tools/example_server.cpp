// wsd-example-server: serves one item over the segment protocol on a local port, for the demo, the
// smoke tests and benchmarks of wsd.
#include "peer/segment_peer.hpp"
#include "peer/tls_identity.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Empty strings and zeros mostly mean "not given": an empty file serves the generated sample, an
// empty cert has one made, and a zero drop_after or drop_randomly drops nothing. With the
// defaults, 1048576 bytes in segments of 65536 make 16 segments, so one answer carries the whole
// sample.
struct options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string file;
    std::uint64_t sample_size = 1 << 20;
    std::uint64_t segment_size = 65536;
    unsigned segments_per_answer = 16;
    std::string write_sample;
    bool tls = false;
    std::string cert;
    std::string key;
    bool once = false;
    std::string ready_file;
    std::uint64_t drop_after = 0;
    std::uint64_t drop_randomly = 0;
    std::uint64_t seed = std::random_device{}();
    unsigned answer_delay_ms = 0;
    unsigned threads = 1;
};

// Held by main and passed by const reference to every connection. It is not changed once built, so
// the threads read it without a lock, but it must outlive each coroutine that serves from it.
struct served_item {
    std::string bytes;
    std::uint64_t segment_size;
    unsigned segments_per_answer;
    // A wait before each answer, as a distant server's round trip; each connection waits on its
    // own timer, so one connection's wait never holds up another's.
    std::chrono::milliseconds answer_delay;
};

// After how many bytes of answers (segment frame payloads) each connection is dropped, if at all:
// the same number every time, or one drawn anew for each connection between 1 and a bound.
struct drop_plan {
    // Zero turns either field off. If both were set, the fixed number would win, as next() tests
    // it first.
    std::uint64_t after = 0;
    std::uint64_t at_most = 0;
    std::mt19937_64 random;

    // Called once for each connection, by the accepting coroutine alone, so the generator needs no
    // lock. The same seed gives the same limits in the order the connections are accepted.
    std::optional<std::uint64_t> next() {
        if (after != 0) {
            return after;
        }
        if (at_most != 0) {
            return std::uniform_int_distribution<std::uint64_t>{1, at_most}(random);
        }
        return std::nullopt;
    }
};

// The same bytes on every run, so a download can be compared with a sample written earlier.
std::string make_sample(std::uint64_t size) {
    std::string bytes(size, '\0');
    // The start must not be zero: shifts and exclusive ors turn zero into zero, and every byte of
    // the sample would be the same.
    std::uint64_t state = 0x9e3779b97f4a7c15;
    for (std::uint64_t i = 0; i < size; ++i) {
        // One step of the generator yields eight bytes, lowest first. Byte 11, for instance, comes
        // from the state stepped at byte 8, shifted right by 8 * 3 = 24 bits.
        if (i % 8 == 0) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
        bytes[i] = static_cast<char>(state >> (8 * (i % 8)));
    }
    return bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    std::string bytes(std::filesystem::file_size(path, error), '\0');
    // A read that delivers fewer bytes than asked for sets the stream's fail state, so a file that
    // shrinks after its size was taken is an error and not a sample padded with zeros.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (error || !in) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the check comes after it: a full disk may show
    // only here.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Written under another name first so that a script polling for the file never reads half of it.
void write_file_whole(const std::string& path, std::string_view bytes) {
    // The partial file sits in the same folder as the final one, so the rename stays within one
    // file system and swaps the name in a single step.
    const std::string partial = path + ".partial";
    write_file(partial, bytes);
    std::filesystem::rename(partial, path);
}

// A generated identity lives in a private folder that goes away when the server ends.
struct generated_identity {
    std::filesystem::path folder;
    std::filesystem::path certificate;
    std::filesystem::path key;

    explicit generated_identity(const std::string& host) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "wsd-example-server-XXXXXX");
        // mkdtemp replaces the X's in place, which is why the pattern is a mutable string, and
        // makes the folder open to its owner only. The folder's real name is known only after this
        // call.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder for the certificate");
        }
        folder = pattern;
        certificate = folder / "certificate.pem";
        key = folder / "key.pem";
        const wsd_peer::tls_identity identity = wsd_peer::make_self_signed(host);
        write_file(certificate, identity.certificate_pem);
        write_file(key, identity.private_key_pem);
    }
    // A copy's destructor would delete the folder while the first object still names it. Declaring
    // these also rules out moves, so main builds the object in place with emplace.
    generated_identity(const generated_identity&) = delete;
    generated_identity& operator=(const generated_identity&) = delete;
    ~generated_identity() {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(folder, ignored);
    }
};

tcp::acceptor listen_on(asio::io_context& io, const std::string& host, unsigned port) {
    tcp::resolver resolver(io);
    // Only the first address the name resolves to is listened on, so a name with both an IPv4 and
    // an IPv6 address is reachable through one of them. A name that does not resolve throws here.
    const tcp::endpoint endpoint = *resolver.resolve(host, std::to_string(port)).begin();
    tcp::acceptor acceptor(io, endpoint.protocol());
    // Set before bind, where it takes effect: a restarted server can then take its port again
    // while old connections linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor;
}

std::string url_of(bool tls, const std::string& host, unsigned port) {
    const bool ipv6_literal = host.find(':') != std::string::npos;
    return std::string(tls ? "wss://" : "ws://") + (ipv6_literal ? "[" + host + "]" : host) + ":" +
           std::to_string(port) + "/";
}

// Ends the TCP connection at once: no close frame, no TLS close_notify.
template <typename websocket_stream> void drop_connection(websocket_stream& ws) {
    // The lowest layer is the TCP stream whether or not TLS lies between, so one body serves both
    // kinds of connection and bypasses the layers that would say goodbye.
    auto& socket = beast::get_lowest_layer(ws).socket();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The exchange itself, the same over ws:// and wss://. Says whether it ended by dropping the
// connection after `drop_after` bytes of answers.
template <typename websocket_stream>
asio::awaitable<bool> serve_item(websocket_stream& ws, const served_item& item,
                                 std::optional<std::uint64_t> drop_after) {
    // These timeouts cover the websocket handshake and idle peers. They and the decorator must be
    // in place before async_accept, which sends the response the decorator changes.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(beast::http::field::server, "wsd-example-server");
    }));
    // Limits incoming messages only; a longer one makes the read fail and ends the connection.
    // Segment frames going out may be larger.
    ws.read_message_max(64 * 1024);
    // One frame per message, and the media goes out as the caller's buffer, never copied.
    ws.auto_fragment(false);
    ws.binary(true);
    co_await ws.async_accept(asio::use_awaitable);

    beast::flat_buffer request;
    co_await ws.async_read(request, asio::use_awaitable);
    // The opening message is read but not looked at. Reads append to the buffer, so without
    // clearing it the first offset would be parsed with this text in front.
    request.clear();

    const std::uint64_t total = item.bytes.size();
    const std::string size_reply = wsd_peer::size_reply(total, item.segment_size);
    co_await ws.async_write(asio::buffer(size_reply), asio::use_awaitable);

    // What may still be sent before the drop, counted over all answers of the connection and
    // including segment headers. Without a limit it starts at the largest value, which is out of
    // reach in practice.
    std::uint64_t room = drop_after.value_or(std::numeric_limits<std::uint64_t>::max());
    // Ends when the client closes: the read then throws websocket::error::closed.
    for (;;) {
        co_await ws.async_read(request, asio::use_awaitable);
        // Text that is not an offset throws, which ends this connection and is logged by
        // serve_connection. An offset at or past the end is no error: the loop below sends nothing
        // and the answer is just the end marker.
        std::uint64_t offset =
            wsd_peer::parse_offset_request(beast::buffers_to_string(request.data()));
        request.clear();
        if (item.answer_delay.count() > 0) {
            asio::steady_timer wait(ws.get_executor(), item.answer_delay);
            co_await wait.async_wait(asio::use_awaitable);
        }
        for (unsigned k = 0; k < item.segments_per_answer && offset < total; ++k) {
            // The last segment takes what is left: with 100 bytes in segments of 40, offset 80
            // gives 20. The loop's test that offset is below total keeps the subtraction from
            // wrapping.
            const std::uint64_t length = std::min(item.segment_size, total - offset);
            const std::string header =
                wsd_peer::segment_header(std::to_string(offset), std::to_string(length));
            const std::uint64_t sent = std::min(header.size() + length, room);
            // The first buffer is capped at the header's size and the second takes the rest. For
            // the header "0_65536_" of 8 bytes, a room of 100 sends 8 bytes of header and 92 of
            // media; a room of 5 sends 5 bytes of header and no media.
            const std::array<asio::const_buffer, 2> frame{
                asio::buffer(header, sent),
                asio::buffer(item.bytes.data() + offset, sent - std::min(sent, header.size()))};
            // A frame cut short by the drop goes out as the first fragment of its message.
            co_await ws.async_write_some(sent == header.size() + length, frame,
                                         asio::use_awaitable);
            room -= sent;
            // A limit that falls exactly on the end of a frame lets that frame go out as a
            // complete message, but the connection still ends before the next frame or the end
            // marker.
            if (room == 0) {
                drop_connection(ws);
                co_return true;
            }
            offset += length;
        }
        co_await ws.async_write(asio::buffer(wsd_peer::end_marker), asio::use_awaitable);
    }
}

// Returns false after logging what went wrong.
asio::awaitable<bool> serve_connection(tcp::socket socket, const served_item& item,
                                       ssl::context* tls, std::optional<std::uint64_t> drop_after) {
    // Declared outside the try so that the handlers can name the client. The general wording stays
    // if remote_endpoint throws because the client has already gone.
    std::string peer = "a client";
    try {
        const tcp::endpoint remote = socket.remote_endpoint();
        peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        // An answer ends with a tiny end marker: send it at once, not after the client's
        // delayed acknowledgement of the segments before it.
        socket.set_option(tcp::no_delay(true));
        bool dropped = false;
        if (tls != nullptr) {
            websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
            // The websocket timeouts start only with async_accept, so the TLS handshake needs a
            // limit of its own, or a silent client would hold the connection open. It is lifted
            // afterwards so that the TCP stream's timer does not cut off a long transfer.
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
            co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
            beast::get_lowest_layer(ws).expires_never();
            dropped = co_await serve_item(ws, item, drop_after);
        } else {
            websocket::stream<beast::tcp_stream> ws(std::move(socket));
            dropped = co_await serve_item(ws, item, drop_after);
        }
        // A drop comes from a limit being used up, so drop_after holds a value here. A planned
        // drop counts as success.
        if (dropped) {
            std::cout << "dropped the connection from " << peer << " after " << *drop_after
                      << " bytes of answers" << std::endl;
        }
        co_return true;
    } catch (const boost::system::system_error& error) {
        // The client's close frame is the normal way out of serve_item's endless loop. Other
        // errors, such as a connection that ends without a close frame, are logged and make the
        // result false.
        if (error.code() == websocket::error::closed) {
            co_return true;
        }
        std::cerr << "wsd-example-server: connection from " << peer << ": "
                  << error.code().message() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "wsd-example-server: connection from " << peer << ": " << error.what() << "\n";
    }
    co_return false;
}

// With once, the result is that of the single connection. Otherwise the loop ends only by an
// exception from accepting, since the connections it starts run detached and their results are
// discarded.
asio::awaitable<bool> accept_connections(tcp::acceptor& acceptor, const served_item& item,
                                         ssl::context* tls, bool once, drop_plan& drops) {
    if (once) {
        co_return co_await serve_connection(co_await acceptor.async_accept(asio::use_awaitable),
                                            item, tls, drops.next());
    }
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(),
                       serve_connection(std::move(socket), item, tls, drops.next()),
                       asio::detached);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Even the options' setup may throw: nothing leaves main unsaid, to abort the server.
    try {
        options opts;
        CLI::App app{"Serves one item over the segment protocol of wsd on a local port."};
        app.add_option("--host", opts.host, "Address or name to listen on")->capture_default_str();
        app.add_option("--port", opts.port, "Port to listen on, 0 for any free one")
            ->check(CLI::Range(0, 65535))
            ->capture_default_str();
        auto* file =
            app.add_option("--file", opts.file, "Serve this file")->check(CLI::ExistingFile);
        app.add_option("--sample-size", opts.sample_size,
                       "Serve a generated sample of this many bytes (k, M, G: 1024, 1024², 1024³)")
            ->transform(CLI::AsSizeValue(false))
            ->capture_default_str()
            ->excludes(file);
        // The size is converted before the range check, so "4k" is checked as 4096. Zero is
        // refused because segments of no bytes would never move the offset forward.
        app.add_option("--segment-size", opts.segment_size, "Bytes of media per segment frame")
            ->transform(CLI::AsSizeValue(false))
            ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()))
            ->capture_default_str();
        app.add_option("--segments-per-answer", opts.segments_per_answer,
                       "Segment frames at most per offset request")
            ->check(CLI::Range(1u, std::numeric_limits<unsigned>::max()))
            ->capture_default_str();
        app.add_option("--write-sample", opts.write_sample, "Write the served bytes to this file");
        auto* tls = app.add_flag("--tls", opts.tls, "Serve wss://");
        auto* cert =
            app.add_option("--cert", opts.cert, "Certificate PEM file (default: generated)")
                ->check(CLI::ExistingFile)
                ->needs(tls);
        auto* key = app.add_option("--key", opts.key, "Private key PEM file for --cert")
                        ->check(CLI::ExistingFile)
                        ->needs(cert);
        // Together with the needs above, this ties the two options to each other: neither a
        // certificate without its key nor a key without its certificate is accepted. It stands
        // apart because the key option has to exist first.
        cert->needs(key);
        app.add_flag("--once", opts.once, "Serve one connection, then exit");
        app.add_option("--ready-file", opts.ready_file, "Write the URL here once listening");
        // Zero is refused on the command line because drop_plan reads it as no drop at all.
        const auto some_bytes =
            CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max());
        auto* drop_after =
            app.add_option("--drop-after", opts.drop_after,
                           "End each connection abruptly, without a close frame, once its segment "
                           "frames have carried this many bytes of payload")
                ->transform(CLI::AsSizeValue(false))
                ->check(some_bytes);
        auto* drop_randomly =
            app.add_option("--drop-randomly", opts.drop_randomly,
                           "As --drop-after, after a number of bytes drawn for each "
                           "connection between 1 and this one")
                ->transform(CLI::AsSizeValue(false))
                ->check(some_bytes)
                ->excludes(drop_after);
        app.add_option("--seed", opts.seed,
                       "Seed of the draws of --drop-randomly (default: random)")
            ->needs(drop_randomly);
        app.add_option("--answer-delay", opts.answer_delay_ms,
                       "Wait this many milliseconds before each answer, on each connection alone")
            ->capture_default_str();
        app.add_option("--threads", opts.threads,
                       "Serve the connections on this many threads, so that a benchmark of many "
                       "connections measures the client, not this server")
            ->check(CLI::Range(1u, 256u))
            ->capture_default_str();
        // The macro returns from main on a parse error and also for --help, before any file is
        // read or port opened.
        CLI11_PARSE(app, argc, argv);

        const served_item item{opts.file.empty() ? make_sample(opts.sample_size)
                                                 : read_file(opts.file),
                               opts.segment_size, opts.segments_per_answer,
                               std::chrono::milliseconds(opts.answer_delay_ms)};
        // Done before the ready file is written, so a script that waits for that file finds the
        // sample complete.
        if (!opts.write_sample.empty()) {
            write_file(opts.write_sample, item.bytes);
        }

        // Declared outside the branch so that the folder lasts until the server ends, not just
        // until the context has read the files.
        std::optional<generated_identity> generated;
        ssl::context tls_context(ssl::context::tls_server);
        if (opts.tls) {
            if (opts.cert.empty()) {
                generated.emplace(opts.host);
                opts.cert = generated->certificate;
                opts.key = generated->key;
            }
            // Both PEM files are loaded before the port is opened, so an unreadable one ends the
            // program without it ever having listened.
            tls_context.use_certificate_chain_file(opts.cert);
            tls_context.use_private_key_file(opts.key, ssl::context::pem);
        }

        drop_plan drops{opts.drop_after, opts.drop_randomly, std::mt19937_64{opts.seed}};
        // Declared after the item, the TLS context and the drop plan so that it is destroyed
        // before them: connections still suspended when it stops are freed with it, and they hold
        // references to those objects.
        asio::io_context io;
        // Handled from before the server says it listens, so that a signal sent at once stops it
        // cleanly.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        // Stopping makes every run() return without waiting for answers in progress. It leaves
        // served_well true, so a server ended by a signal exits with 0.
        signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
        tcp::acceptor acceptor = listen_on(io, opts.host, opts.port);
        // The port is read back from the bound socket, as --port 0 leaves the choice to the
        // system.
        const std::string url = url_of(opts.tls, opts.host, acceptor.local_endpoint().port());
        if (generated) {
            std::cout << "certificate: " << generated->certificate.string() << "\n";
        }
        std::cout << "listening on " << url << std::endl;
        if (!opts.ready_file.empty()) {
            // The socket is already listening, so a client that connects on seeing the file is
            // queued by the system even though accepting has not begun.
            write_file_whole(opts.ready_file, url + "\n");
        }

        // Atomic because the completion handler may run on any of the threads.
        std::atomic<bool> served_well = true;
        std::exception_ptr accept_failure;
        asio::co_spawn(
            io,
            accept_connections(acceptor, item, opts.tls ? &tls_context : nullptr, opts.once, drops),
            [&](const std::exception_ptr& failure, bool ok) {
                served_well = failure == nullptr && ok;
                // Kept and thrown again on the main thread after the joins. Thrown from here it
                // could leave a worker thread's function, which would terminate the process.
                accept_failure = failure;
                io.stop();
            });
        // Each connection's steps come one after another, whichever thread runs them.
        std::vector<std::thread> more_threads;
        // Counts from 1 because the main thread runs the context too: --threads 4 starts three
        // more.
        for (unsigned i = 1; i < opts.threads; ++i)
            more_threads.emplace_back([&io] { io.run(); });
        io.run();
        // The joins come before the rethrow, since destroying a thread that is still joinable
        // terminates the process.
        for (std::thread& thread : more_threads)
            thread.join();
        if (accept_failure != nullptr)
            std::rethrow_exception(accept_failure);
        // A signal sent again (timeout, for one, signals the whole process group too) must not
        // kill the server while it winds down, once its handler is gone.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // Must come before the return, whose destructors take away the signal handling and then
        // remove the generated certificate's folder.
        sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
        // A failed connection gives 1 only with --once; in the accepting loop such failures are
        // logged and do not change the exit code.
        return served_well ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "wsd-example-server: error: " << error.what() << "\n";
        return 1;
    }
}
