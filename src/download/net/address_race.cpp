#include "download/net/address_race.hpp"

#include "download/net/resolver.hpp"
#include "download/net/retry_advice.hpp"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <vector>

namespace wsd::net {

namespace {

std::string address_text(const tcp::endpoint& address) {
    const std::string host = address.address().to_string();
    return (address.address().is_v6() ? "[" + host + "]" : host) + ":" +
           std::to_string(address.port());
}

std::string address_list(const std::vector<tcp::endpoint>& addresses) {
    std::string list;
    for (const tcp::endpoint& address : addresses)
        list += (list.empty() ? "" : ", ") + address_text(address);
    return list;
}

// Addresses in the order RFC 8305 tries them: the families alternate, the first address's first.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
    // Each family keeps the resolver's order: A6, B6, C6, D4 becomes A6, D4, B6, C6, the longer
    // family filling the end.
    std::vector<tcp::endpoint> first_family;
    std::vector<tcp::endpoint> other_family;
    for (const tcp::endpoint& address : addresses)
        (address.protocol() == addresses.front().protocol() ? first_family : other_family)
            .push_back(address);
    std::vector<tcp::endpoint> order;
    for (std::size_t i = 0; i < std::max(first_family.size(), other_family.size()); ++i) {
        if (i < first_family.size())
            order.push_back(first_family[i]);
        if (i < other_family.size())
            order.push_back(other_family[i]);
    }
    return order;
}

// Without a winner, timed_out tells a passed deadline from a race in which no address could be
// connected.
struct race_outcome {
    std::optional<tcp::socket> winner;
    error_code error; // why the last attempt failed, when none connected
    bool timed_out = false;
    std::vector<tcp::endpoint> tried;
};

// Each attempt gets a head start of 250 ms before the next begins, a failed one hands over at
// once, the first to connect wins and the others are closed; all by the deadline.
race_outcome connect_first(const channel& over, asio::io_context& io,
                           const std::vector<tcp::endpoint>& addresses,
                           clock::time_point deadline) {
    constexpr std::chrono::milliseconds head_start(250);
    const std::vector<tcp::endpoint> order = interleaved(addresses);
    std::vector<tcp::socket> attempts;
    attempts.reserve(order.size()); // the handlers hold references into it
    asio::steady_timer next_attempt(io);
    race_outcome outcome;
    std::size_t failed = 0;
    std::optional<std::size_t> won;
    error_code ignored;

    std::function<void()> start_next = [&] {
        if (won || attempts.size() == order.size())
            return;
        const std::size_t index = attempts.size();
        outcome.tried.push_back(order[index]);
        over.tell([&] { return "Trying " + address_text(order[index]) + "..."; });
        // Opened here, so that running out of descriptors is told as such: the library would
        // report a socket that it cannot open as a cancelled connect.
        error_code not_opened;
        attempts.emplace_back(io).open(order[index].protocol(), not_opened);
        if (not_opened) {
            outcome.error = not_opened;
            ++failed;
            next_attempt.cancel();
            start_next();
            return;
        }
        attempts[index].async_connect(order[index], [&, index](error_code error) {
            if (won || error == asio::error::operation_aborted)
                return;
            if (!error) {
                over.tell([&] { return "Connected to " + address_text(order[index]); });
                won = index;
                next_attempt.cancel();
                for (std::size_t other = 0; other < attempts.size(); ++other)
                    if (other != index)
                        attempts[other].close(ignored);
                return;
            }
            outcome.error = error;
            over.tell([&] {
                return "Connecting to " + address_text(order[index]) +
                       " failed: " + error.message();
            });
            ++failed;
            attempts[index].close(ignored);
            next_attempt.cancel();
            start_next();
        });
        next_attempt.expires_after(head_start);
        next_attempt.async_wait([&](error_code error) {
            if (!error)
                start_next();
        });
    };
    io.restart();
    // After the restart, which would forget a stop requested before it.
    over.check_stop();
    start_next();
    io.run_until(deadline);
    if (!won && failed < order.size()) {
        // Out of time: abort what still tries and let its handlers run.
        outcome.timed_out = true;
        next_attempt.cancel();
        for (tcp::socket& attempt : attempts)
            attempt.close(ignored);
        io.restart();
        io.run();
    }
    if (won)
        outcome.winner = std::move(attempts[*won]);
    return outcome;
}

} // namespace

void connect_socket(channel& over, const std::string& host, const std::string& port,
                    address_family family, clock::time_point deadline, bool of_proxy) {
    const std::vector<tcp::endpoint> addresses =
        resolve(over, host, port, family, deadline, of_proxy);
    const std::string what = of_proxy ? "the proxy" : "the host";
    over.tell([&] { return host + " is " + address_list(addresses); });
    race_outcome outcome = connect_first(over, over.io, addresses, deadline);
    // A stop ends the race as time running out does.
    over.check_stop();
    const std::string tried = " (tried " + address_list(outcome.tried) + ")";
    if (outcome.timed_out)
        throw over.timed_out("connecting to " + what + " for " + over.uri + tried);
    if (!outcome.winner)
        throw over.cannot_connect((of_proxy ? "cannot reach the proxy: " : "") +
                                      outcome.error.message() +
                                      (outcome.tried.size() > 1 ? tried : ""),
                                  advice_for(outcome.error));
    over.socket() = std::move(*outcome.winner);
}

} // namespace wsd::net
