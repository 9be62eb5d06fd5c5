/*
 * Wraps a destination so that bytes pass through to it while they are counted against a largest
 * size and fed to a digest. On one connection commit() copies new bytes into pending_, erase()
 * cuts headers out of that copy, and take() moves the bytes that stay into the running digest.
 * keep() saves the digest's state, and truncate() returns to it when an answer is dropped. A
 * download in pieces goes round this path: final_bytes() feeds the digest directly. The digest is
 * compared once at the end, and the same digest code also checks a file that is already saved.
 */
#include "download/checks/checked_destination.hpp"

#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/targets/save.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <new>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

struct algorithm {
    const char* name;
    const EVP_MD* (*md)();
};

// Names are compared exactly, so SHA-256 in capitals is not found.
const std::array<algorithm, 4> algorithms = {{
    {"sha-256", EVP_sha256},
    {"sha-512", EVP_sha512},
    {"sha-1", EVP_sha1},
    {"md5", EVP_md5},
}};

// The pointer leads into the constant table above, so it stays valid for the whole run; null when
// no name matches.
const algorithm* find_algorithm(const std::string& name) {
    const auto found = std::find_if(algorithms.begin(), algorithms.end(),
                                    [&](const algorithm& a) { return name == a.name; });
    return found == algorithms.end() ? nullptr : &*found;
}

// A digest being computed; a copy stands for where it was at the last complete answer.
class digest {
  public:
    explicit digest(const EVP_MD* md) : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, md, nullptr) != 1)
            throw std::bad_alloc();
    }
    digest(const digest& other) : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_MD_CTX_copy_ex(context_, other.context_) != 1)
            throw std::bad_alloc();
    }
    // Overwrites the state in the context already owned, without allocating another context
    // object. keep() and truncate() come through here when both digests exist.
    digest& operator=(const digest& other) {
        if (this != &other && EVP_MD_CTX_copy_ex(context_, other.context_) != 1)
            throw std::bad_alloc();
        return *this;
    }
    ~digest() { EVP_MD_CTX_free(context_); }

    void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
    // Where the bytes so far lead; the digest itself goes on unchanged.
    std::string hex() const {
        // Finalizing ends a context for further updates, so it is done on a copy and the running
        // digest can still take bytes.
        digest copy(*this);
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(copy.context_, value, &size);
        return hex_of({reinterpret_cast<const char*>(value), size});
    }

  private:
    EVP_MD_CTX* context_;
};

// The first `count` bytes of `file`, or all of them, join the digest.
void add_file(digest& into, const std::string& file, std::optional<std::size_t> count) {
    const owned_fd opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (opened.get() < 0)
        throw cannot_save(file, "read");
    // Without a count the limit is out of reach, and only the end of the file ends the loop.
    const std::size_t wanted = count.value_or(std::numeric_limits<std::size_t>::max());
    // One buffer of 1 MiB is reused, so memory stays small whatever the file's size: a count of
    // 2.5 MiB is read as 1, 1 and 0.5 MiB.
    std::string piece(std::size_t(1) << 20, '\0');
    for (std::size_t at = 0; at < wanted;) {
        const std::span<char> next = std::span(piece).first(std::min(piece.size(), wanted - at));
        // A file given its count holds that many bytes.
        std::size_t got = next.size();
        if (count)
            read_all_at(file, opened.get(), next, at);
        else
            got = read_at(file, opened.get(), next, at);
        if (got == 0)
            break;
        into.add(std::string_view(next.data(), got));
        at += got;
    }
}

// `what` is the subject of the message and must be plural, since " do not match" follows it
// directly.
failure mismatch(const std::string& what, const expected_digest& expected, const std::string& got) {
    return failure(failure_kind::checksum,
                   what + " do not match --checksum: " + expected.algorithm + " " + got +
                       " received, " + expected.hex + " expected");
}

std::string bytes_text(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Offsets here are those of the wrapped destination and include the bytes an earlier run left.
// When there is a digest, pending_[0] is the byte at settled_, so every index into pending_ is an
// offset minus settled_.
class checked : public destination {
  public:
    checked(std::unique_ptr<destination> inner, const download_checks& checks,
            std::string kept_file, bool streamed)
        : inner_(std::move(inner)), checks_(checks), kept_file_(std::move(kept_file)),
          streamed_(streamed) {
        if (checks_.checksum) {
            // The name must be one that digest_option() accepts: an unknown one would give a null
            // pointer here.
            running_.emplace(find_algorithm(checks_.checksum->algorithm)->md());
            at_kept_ = running_;
        }
    }

    checkpoint start(const announced_sizes& sizes) override {
        // Comes before the wrapped destination starts, so that a refusal leaves it untouched.
        check_announced(sizes);
        const checkpoint from = inner_->start(sizes);
        // With nothing kept the file is not opened, so kept_file_ may then be empty or name no
        // file.
        if (running_ && from.bytes > 0)
            add_kept(from.bytes);
        // Later offsets count the kept bytes too: after a start at 1000, a commit of 50 bytes ends
        // at 1050 while pending_ holds 50.
        settled_ = from.bytes;
        // Taken again after the kept bytes have joined; otherwise a truncate() before the first
        // keep() would lose them from the digest.
        at_kept_ = running_;
        return from;
    }

    std::size_t size() const noexcept override { return inner_->size(); }
    std::string_view bytes_from(std::size_t offset) const noexcept override {
        return inner_->bytes_from(offset);
    }
    std::span<char> spare(std::size_t at_least) override { return inner_->spare(at_least); }
    void commit(std::size_t count) noexcept override {
        // Must be read before the commit, as it marks where the new bytes begin.
        const std::size_t before = inner_->size();
        inner_->commit(count);
        // Copied while the destination is sure to show them: it may hold them aside later.
        if (running_)
            pending_.append(inner_->bytes_from(before));
    }
    void erase(std::size_t offset, std::size_t count) noexcept override {
        inner_->erase(offset, count);
        // With settled_ at 1000, a 12 byte header at 1000 is pending_'s first 12 bytes. The test
        // also keeps the unsigned subtraction from wrapping round.
        if (running_ && offset >= settled_)
            pending_.erase(offset - settled_, count);
    }
    void truncate(std::size_t offset) noexcept override {
        inner_->truncate(offset);
        // Nothing from `offset` on has joined the digest yet, so shortening the copy is enough:
        // with settled_ 1000 and 300 bytes pending, truncate(1100) leaves 100. The minimum keeps
        // resize() from adding zero bytes.
        if (offset >= settled_) {
            pending_.resize(std::min(pending_.size(), offset - settled_));
            return;
        }
        // Back to the last complete answer, with the digest as it stood there.
        pending_.clear();
        settled_ = offset;
        // A digest cannot give bytes back, so its saved copy takes over. That copy fits one offset
        // only, the one of the last keep() or of start(), and `offset` must be that one.
        running_ = at_kept_;
    }

    void settle(std::size_t offset) override {
        // Goes first because it checks the size: where it throws, the wrapped destination is not
        // told to settle these bytes.
        take(offset);
        inner_->settle(offset);
    }
    void keep(const checkpoint& reached) override {
        take(reached.bytes);
        // Must follow take(), so that the saved state covers the whole answer up to
        // `reached.bytes`.
        at_kept_ = running_;
        inner_->keep(reached);
    }

    void finish() override {
        // Bytes not settled so far would otherwise be absent from the digest.
        take(inner_->size());
        // A file is never saved under the target's name with the wrong bytes; a stream has them
        // already, so it is told after the fact.
        if (streamed_)
            inner_->finish();
        // Throws on a mismatch, which for a file means that the wrapped finish() below is not
        // reached.
        check_digest();
        if (!streamed_)
            inner_->finish();
    }
    // Over several connections the bytes are counted as they arrive, and join the digest in order
    // as they become final: those a continued download starts with among them, read back from
    // the file.
    int piece_file() override { return inner_->piece_file(); }
    int piece_stream() override { return inner_->piece_stream(); }
    bool holds_ranges() const override { return inner_->holds_ranges(); }
    std::vector<range_checkpoint> start_pieces(const announced_sizes& sizes) override {
        check_announced(sizes);
        return inner_->start_pieces(sizes);
    }
    // No digest state is saved here: final_bytes() brings only bytes that no longer change, so
    // there is nothing to go back to.
    void keep_pieces(const std::vector<range_checkpoint>& reached) override {
        inner_->keep_pieces(reached);
    }
    void held_in_ranges(std::uint64_t bytes) const override {
        // Covers the size of a download in pieces, which does not go through take().
        check_size(bytes);
        inner_->held_in_ranges(bytes);
    }
    bool takes_final_bytes() const override {
        // A digest needs the bytes even when the wrapped destination does not ask for them.
        return running_.has_value() || inner_->takes_final_bytes();
    }
    void final_bytes(std::string_view bytes) override {
        if (running_)
            running_->add(bytes);
        inner_->final_bytes(bytes);
    }
    // Keeps the order of finish() but needs no take(), since final_bytes() has already fed the
    // digest.
    void finish_pieces(std::size_t length) override {
        if (streamed_)
            inner_->finish_pieces(length);
        check_digest();
        if (!streamed_)
            inner_->finish_pieces(length);
    }

    std::optional<label_fields> known_labels() const override { return inner_->known_labels(); }
    void learnt_labels(label_fields fields) override { inner_->learnt_labels(fields); }
    bool saved_already() const override { return inner_->saved_already(); }
    std::string name() const override { return inner_->name(); }
    std::string result() const override { return inner_->result(); }

  private:
    // Refused before a byte is asked for.
    void check_announced(const announced_sizes& sizes) const {
        if (checks_.max_filesize && sizes.total_size > *checks_.max_filesize)
            throw failure(failure_kind::too_large,
                          "the server announced total_size " + std::to_string(sizes.total_size) +
                              ", more than --max-filesize " + bytes_text(*checks_.max_filesize));
    }
    void check_size(std::uint64_t bytes) const {
        // The limit itself is allowed: with 1000, a count of 1000 passes and 1001 throws.
        if (checks_.max_filesize && bytes > static_cast<std::uint64_t>(*checks_.max_filesize))
            throw failure(failure_kind::too_large,
                          "the server sent " + bytes_text(static_cast<std::int64_t>(bytes)) +
                              ", more than --max-filesize " + bytes_text(*checks_.max_filesize) +
                              ": cut off there");
    }

    // The bytes before `offset` stay: they count against the size and join the digest.
    void take(std::size_t offset) {
        // A keep() at the offset just settled changes nothing, and the subtraction below cannot
        // wrap round.
        if (offset <= settled_)
            return;
        check_size(offset);
        if (running_) {
            // With settled_ 1000 and 300 bytes pending, take(1200) adds 200 to the digest, leaves
            // 100 pending and moves settled_ to 1200.
            const std::size_t count = std::min(offset - settled_, pending_.size());
            running_->add(std::string_view(pending_).substr(0, count));
            pending_.erase(0, count);
        }
        // Moves on even without a digest, as truncate() and the test above rely on it.
        settled_ = offset;
    }

    // The bytes a continued download starts with, read back from its file.
    void add_kept(std::size_t count) { add_file(*running_, kept_file_, count); }

    void check_digest() const {
        if (!running_)
            return;
        const expected_digest& expected = *checks_.checksum;
        const std::string got = running_->hex();
        if (got == expected.hex)
            return;
        // Says where the wrong bytes are now: already written out, kept in the partial file, or in
        // a download with no kept file. The closing comma leads into the text that mismatch()
        // adds.
        const std::string where =
            streamed_ ? "the bytes written to " + inner_->name()
                      : (kept_file_.empty() ? "the download" : "the bytes kept in " + kept_file_) +
                            ", not saved as " + inner_->name() + ",";
        throw mismatch(where, expected, got);
    }

    std::unique_ptr<destination> inner_;
    download_checks checks_;
    std::string kept_file_;
    bool streamed_;
    // The digest so far, and as it stood at the last complete answer.
    std::optional<digest> running_;
    std::optional<digest> at_kept_;
    // Every byte before this one counts; those after it, up to the end, are copied here.
    std::size_t settled_ = 0;
    std::string pending_;
};

} // namespace

// Splits at the first equals sign, looks the algorithm up, then checks the digits. `why` is set
// only where nothing is returned.
std::optional<expected_digest> digest_option(const std::string& text, std::string& why) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        why = "not ALGORITHM=HEX";
        return std::nullopt;
    }
    expected_digest digest{text.substr(0, equals), text.substr(equals + 1)};
    const algorithm* found = find_algorithm(digest.algorithm);
    if (found == nullptr) {
        why = "the algorithm is none of sha-256, sha-512, sha-1 and md5";
        return std::nullopt;
    }
    // Digests are later compared as plain strings, so capitals must go here.
    std::transform(digest.hex.begin(), digest.hex.end(), digest.hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Two digits for each byte: sha-256 has 32 bytes and so takes 64 digits. Nothing after the
    // equals sign fails this test too.
    const std::size_t wanted = 2 * static_cast<std::size_t>(EVP_MD_get_size(found->md()));
    if (digest.hex.size() != wanted ||
        digest.hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = digest.algorithm + " takes " + std::to_string(wanted) + " hexadecimal digits";
        return std::nullopt;
    }
    return digest;
}

// Reads the file from start to end and returns quietly when the digest matches. The algorithm's
// name must be one that digest_option() accepts.
void check_saved_file(const std::string& path, const expected_digest& expected) {
    digest saved(find_algorithm(expected.algorithm)->md());
    add_file(saved, path, std::nullopt);
    if (const std::string got = saved.hex(); got != expected.hex)
        throw mismatch("the bytes of " + path + ", saved whole by an earlier run,", expected, got);
}

std::unique_ptr<destination> checked_destination(std::unique_ptr<destination> inner,
                                                 const download_checks& checks,
                                                 std::string kept_file, bool streamed) {
    // Without checks the destination is handed back unwrapped, so its calls cost nothing extra.
    if (!checks.any())
        return inner;
    return std::make_unique<checked>(std::move(inner), checks, std::move(kept_file), streamed);
}

} // namespace wsd
