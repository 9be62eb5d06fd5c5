// The in-order cursor of a download over one connection, as the checks see it: the bytes that
// settle in the target's sink are told to the checks in order, and an answer dropped takes the
// checks back to the last complete one.
#pragma once

#include "download/answer_sink.hpp"
#include "download/checks/download_observer.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

// Over one connection the checks watch the bytes in order as they settle, through the target's
// sink: copied as they are committed, while the sink is sure to show them.
class observed_sink final : public answer_sink {
  public:
    // The first `settled` bytes are those an earlier run kept.
    observed_sink(answer_sink& inner, download_observer& checks, std::size_t settled)
        : inner_(inner), checks_(checks), copies_(checks.takes_bytes()), settled_(settled) {}

    std::size_t size() const noexcept override { return inner_.size(); }
    std::string_view bytes_from(std::size_t offset) const noexcept override {
        return inner_.bytes_from(offset);
    }
    std::span<char> spare(std::size_t at_least) override { return inner_.spare(at_least); }
    void commit(std::size_t count) noexcept override {
        const std::size_t before = inner_.size();
        inner_.commit(count);
        if (copies_)
            pending_.append(inner_.bytes_from(before));
    }
    void erase(std::size_t offset, std::size_t count) noexcept override {
        inner_.erase(offset, count);
        if (copies_ && offset >= settled_)
            pending_.erase(offset - settled_, count);
    }
    void truncate(std::size_t offset) noexcept override {
        inner_.truncate(offset);
        if (offset >= settled_) {
            pending_.resize(std::min(pending_.size(), offset - settled_));
            return;
        }
        // Back to the last complete answer, with the checks as they stood there.
        pending_.clear();
        settled_ = offset;
        checks_.dropped();
    }
    void settle(std::size_t offset) override {
        take(offset);
        inner_.settle(offset);
    }
    void keep(const checkpoint& reached) override {
        take(reached.bytes);
        checks_.kept();
        inner_.keep(reached);
    }
    // Every byte is here.
    void finish() { take(inner_.size()); }

  private:
    // The bytes before `offset` stay: they count against the size and join the digest.
    void take(std::size_t offset) {
        if (offset <= settled_)
            return;
        checks_.held(offset);
        if (copies_) {
            const std::size_t count = std::min(offset - settled_, pending_.size());
            checks_.in_order(std::string_view(pending_).substr(0, count));
            pending_.erase(0, count);
        }
        settled_ = offset;
    }

    answer_sink& inner_;
    download_observer& checks_;
    const bool copies_;
    // Every byte before this one counts; those after it, up to the end, are copied here.
    std::size_t settled_;
    std::string pending_;
};

} // namespace wsd
