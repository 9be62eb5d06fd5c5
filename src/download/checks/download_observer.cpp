/*
 * Watches a download against a size limit and a known digest, throwing where either fails. The
 * observer keeps two digests: one that takes each run of bytes told in order, and a snapshot from
 * the last complete answer to which it goes back when bytes come again. The option text is first
 * normalised to a table name and lower-case digits, which the later lookup and comparison rely on.
 * A file saved whole earlier goes through the same digest code, read from disk in pieces.
 */
#include "download/checks/download_observer.hpp"

#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/file_io.hpp"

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

// The digest is held as a function to call, so the table needs no OpenSSL object when it is built.
struct algorithm {
    const char* name;
    const EVP_MD* (*md)();
};

// These spellings are the ones stored and shown in messages; find_algorithm derives the undashed
// forms from them.
const std::array<algorithm, 4> algorithms = {{
    {"sha-256", EVP_sha256},
    {"sha-512", EVP_sha512},
    {"sha-1", EVP_sha1},
    {"md5", EVP_md5},
}};

// Any case, with or without the dash: sha256sum's users write sha256, OpenSSL's SHA-256.
const algorithm* find_algorithm(const std::string& name) {
    // Lowered through unsigned char, since std::tolower is undefined for a negative char.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = std::find_if(algorithms.begin(), algorithms.end(), [&](const algorithm& a) {
        std::string undashed = a.name;
        std::erase(undashed, '-');
        return lower == a.name || lower == undashed;
    });
    // An unknown name gives nullptr. Only digest_option tests for it; the observer and
    // check_saved_file dereference at once, so they need a name known to the table.
    return found == algorithms.end() ? nullptr : &*found;
}

// A digest being computed; a copy stands for where it was at the last complete answer.
class digest {
  public:
    explicit digest(const EVP_MD* md) : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, md, nullptr) != 1)
            throw std::bad_alloc();
    }
    // Each object owns a context of its own, so that the destructor frees it once. Copying a
    // std::optional<digest> into an empty one comes here, into a filled one to operator=.
    digest(const digest& other) : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_MD_CTX_copy_ex(context_, other.context_) != 1)
            throw std::bad_alloc();
    }
    digest& operator=(const digest& other) {
        if (this != &other && EVP_MD_CTX_copy_ex(context_, other.context_) != 1)
            throw std::bad_alloc();
        return *this;
    }
    ~digest() { EVP_MD_CTX_free(context_); }

    void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
    // Where the bytes so far lead; the digest itself goes on unchanged.
    std::string hex() const {
        // Finalising ends a context, so it is done on a copy and add() can go on afterwards.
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
    // Without a count the bound is out of reach, and only a read of nothing ends the loop.
    const std::size_t wanted = count.value_or(std::numeric_limits<std::size_t>::max());
    std::string piece(std::size_t(1) << 20, '\0');
    for (std::size_t at = 0; at < wanted;) {
        // The last piece is clipped to the count: 2,500,000 bytes are read as 1,048,576, 1,048,576
        // and 402,848.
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
        // The count of bytes taken is also the offset of the next read.
        at += got;
    }
}

// `outcome` follows the sentence, before the digests: "; nothing saved as a.mp4".
failure mismatch(const std::string& what, const expected_digest& expected, const std::string& got,
                 const std::string& outcome = "") {
    return failure(failure_kind::checksum, what + " do not match " + expected.source + outcome +
                                               ": " + expected.algorithm + " " + got +
                                               " received, " + expected.hex + " expected");
}

std::string bytes_text(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Without a checksum both digests stay empty and only the size checks act. The digests have no
// lock, so the calls that use them must not overlap; held() touches only the limit, which nothing
// changes after construction, and may run beside them.
class checks final : public download_observer {
  public:
    checks(const download_checks& checks, std::string name, bool streamed, std::string kept_file)
        : checks_(checks), name_(std::move(name)), streamed_(streamed),
          kept_file_(std::move(kept_file)) {
        if (checks_.checksum) {
            running_.emplace(find_algorithm(checks_.checksum->algorithm)->md());
            // The snapshot starts as the digest of no bytes, so dropped() before the first kept()
            // starts over.
            at_kept_ = running_;
        }
    }

    // Refused before a byte is asked for.
    void announced(const announced_sizes& sizes) override {
        // A total equal to the limit passes: with a limit of 1000, 1000 is taken and 1001 refused.
        if (checks_.max_filesize && sizes.total_size > *checks_.max_filesize)
            throw failure(failure_kind::too_large,
                          "the server announced total_size " + std::to_string(sizes.total_size) +
                              ", more than --max-filesize " + bytes_text(*checks_.max_filesize));
    }
    void held(std::uint64_t bytes) const override {
        if (checks_.max_filesize && bytes > static_cast<std::uint64_t>(*checks_.max_filesize))
            throw failure(failure_kind::too_large,
                          "the server sent " + bytes_text(static_cast<std::int64_t>(bytes)) +
                              ", more than --max-filesize " + bytes_text(*checks_.max_filesize) +
                              ": cut off there");
    }
    // A size limit alone needs counts, not contents.
    bool takes_bytes() const override { return running_.has_value(); }
    void continued(std::size_t count) override {
        // With a count of 0 the kept file is not opened, so it need not exist.
        if (running_ && count > 0)
            add_file(*running_, kept_file_, count);
        // Bytes from the earlier run are not sent again, so dropped() must not go back before
        // them.
        at_kept_ = running_;
    }
    void in_order(std::string_view bytes) override {
        if (running_)
            running_->add(bytes);
    }
    void kept() override { at_kept_ = running_; }
    // After "ab", kept(), "cd", dropped() and "cde", the digest is that of "abcde"; without going
    // back, "cd" would count twice.
    void dropped() override { running_ = at_kept_; }

    void finished() const override {
        if (!running_)
            return;
        // running_ is set only where a checksum was given, so this dereference holds.
        const expected_digest& expected = *checks_.checksum;
        const std::string got = running_->hex();
        // Compared as text, so the expected digits must be in the same case as hex() gives.
        if (got == expected.hex)
            return;
        // Streamed bytes have already gone out, so this message does not say that nothing was
        // saved.
        if (streamed_)
            throw mismatch("the bytes written to " + name_, expected, got);
        throw mismatch(kept_file_.empty() ? "the downloaded bytes"
                                          : "the bytes kept in " + kept_file_,
                       expected, got, "; nothing saved as " + name_);
    }

  private:
    // A copy, so the caller's options need not outlive the observer.
    download_checks checks_;
    std::string name_;
    bool streamed_;
    std::string kept_file_;
    // The digest so far, and as it stood at the last complete answer.
    std::optional<digest> running_;
    // Both are set or both empty from the constructor on, as each is assigned only from the other.
    std::optional<digest> at_kept_;
};

} // namespace

// Gives the digest, or nothing with the reason in `why`, which is left alone on success.
std::optional<expected_digest> digest_option(const std::string& text, std::string& why) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        why = "not ALGORITHM=HEX";
        return std::nullopt;
    }
    // Split at the first "="; a further one stays in the digits and fails the check below.
    expected_digest digest{text.substr(0, equals), text.substr(equals + 1)};
    const algorithm* found = find_algorithm(digest.algorithm);
    if (found == nullptr) {
        why = "the algorithm is none of sha-256, sha-512, sha-1 and md5";
        return std::nullopt;
    }
    // The table's spelling replaces the user's: "SHA256" becomes "sha-256".
    digest.algorithm = found->name;
    std::transform(digest.hex.begin(), digest.hex.end(), digest.hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Two digits a byte: md5 has 16 bytes and takes 32 digits, sha-512 has 64 and takes 128.
    const std::size_t wanted = 2 * static_cast<std::size_t>(EVP_MD_get_size(found->md()));
    if (digest.hex.size() != wanted ||
        digest.hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
        why = digest.algorithm + " takes " + std::to_string(wanted) + " hexadecimal digits";
        return std::nullopt;
    }
    return digest;
}

void check_saved_file(const std::string& path, const expected_digest& expected) {
    digest saved(find_algorithm(expected.algorithm)->md());
    // No count is given, so the file is read to its end, whatever its size.
    add_file(saved, path, std::nullopt);
    if (const std::string got = saved.hex(); got != expected.hex)
        throw mismatch("the bytes of " + path + ", saved whole by an earlier run,", expected, got);
}

std::unique_ptr<download_observer> make_download_observer(const download_checks& checks,
                                                          std::string name, bool streamed,
                                                          std::string kept_file) {
    // With nothing to check there is no observer, so callers must expect a null pointer.
    if (!checks.any())
        return nullptr;
    // The parameter hides the class of the same name; the word class reaches it.
    return std::make_unique<class checks>(checks, std::move(name), streamed, std::move(kept_file));
}

} // namespace wsd
