/*
 * Downloads a file of known size and SHA-256 to a target path, resuming from a partial file beside
 * it. download_artifact validates its inputs and returns early when the target, or a complete
 * partial file, already verifies. Otherwise it sends one GET and lets a Transfer check the
 * response head, append each chunk and push progress events. Afterwards it checks, in order, the
 * Transfer's failure, the request result, the flush and the byte count. Only then is the partial
 * file verified on disk and renamed over the target.
 */
#include "download/download_artifact.hpp"

#include <memory>
#include <optional>

#include "base/url.hpp"
#include "download/artifact.hpp"
#include "download/download_texts.hpp"
#include "download/reason_phrase.hpp"
#include "download/verify_file.hpp"

namespace vexa::download {

namespace {

namespace fs = std::filesystem;
using platform::HttpFlow;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// What happened to the partial file when a transfer ended early.
enum class Partial { keep, remove };

// remove is chosen only where the partial bytes are wrong for this file: a mismatched
// Content-Range or a body longer than size.
struct Failure {
    std::string text;
    Partial partial = Partial::keep;
};

// One transfer into the partial file: the receiver's side of the request.
class Transfer {
public:
    Transfer(const DownloadServices& services, const fs::path& partial, std::string_view sha256, std::uint64_t size,
             std::uint64_t received, unsigned mode)
        : services_(services), partial_(partial), sha256_(sha256), size_(size), received_(received), mode_(mode) {}

    HttpFlow on_head(const platform::HttpHead& head) {
        if (head.status == 206) {
            // For received 100 and size 1000, the server must answer exactly bytes 100-999/1000.
            const std::string expected = "bytes " + std::to_string(received_) + "-" + std::to_string(size_ - 1) + "/" +
                                         std::to_string(size_);
            if (head.header("content-range") != expected) return stop(text::RANGE_INVALID, Partial::remove);
        } else if (head.status == 200) {
            // A 200 carries the whole file, so counting restarts and open_partial gets false as
            // its second argument.
            received_ = 0;
        } else {
            return stop(std::string(text::STATUS_FAILED_PREFIX) + status_line_text(head.status) +
                        std::string(text::STATUS_FAILED_SUFFIX));
        }
        // A Content-Length beyond the remaining bytes fails before any file is opened; a missing
        // length is allowed.
        if (const auto length = head.content_length(); length && *length > size_ - received_)
            return stop(text::SIZE_MISMATCH);
        file_ = services_.files.open_partial(partial_, received_ > 0, mode_);
        if (!file_) return stop(text::WRITE_FAILED);
        last_progress_ = services_.clock.now();
        return HttpFlow::proceed;
    }

    HttpFlow on_chunk(std::span<const std::uint8_t> chunk) {
        // Counted before it is written: a body longer than declared never reaches the file.
        received_ += chunk.size();
        // Example: with size 1000 and received 900, a 200-byte chunk makes 1100 and stops before
        // writing.
        if (received_ > size_) return stop(text::TOO_LONG, Partial::remove);
        if (!file_->write(chunk)) return stop(text::WRITE_FAILED);
        const auto now = services_.clock.now();
        // An event goes out only when more than PROGRESS_INTERVAL has passed since the last one.
        if (platform::age_of(last_progress_, now) > PROGRESS_INTERVAL) {
            push_download_progress(services_.events, sha256_, size_, received_);
            last_progress_ = now;
        }
        return HttpFlow::proceed;
    }

    const std::optional<Failure>& failure() const { return failure_; }
    std::uint64_t received() const { return received_; }
    // The partial file, while open.
    std::unique_ptr<PartialFile>& file() { return file_; }

private:
    HttpFlow stop(std::string_view text, Partial partial = Partial::keep) { return stop(std::string(text), partial); }
    // The failure is kept so download_artifact can act on it after the request returns.
    HttpFlow stop(std::string text, Partial partial = Partial::keep) {
        failure_ = Failure{std::move(text), partial};
        return HttpFlow::stop;
    }

    const DownloadServices& services_;
    // A reference to the caller's path, so the Transfer must not outlive download_artifact's
    // locals.
    const fs::path& partial_;
    std::string_view sha256_;
    std::uint64_t size_;
    std::uint64_t received_;
    unsigned mode_;
    std::unique_ptr<PartialFile> file_;
    platform::Instant last_progress_{};
    std::optional<Failure> failure_;
};

// Moves a complete, verified partial file over the target.
std::expected<void, std::string> move_into_place(const DownloadServices& services, const fs::path& partial,
                                                 const fs::path& target, std::string_view rename_failed) {
    // The old target is removed first; if that fails, it is reported as still in use and the
    // partial file stays.
    if (!services.files.remove(target)) return fail(text::OLD_FILE_BUSY);
    if (!services.files.rename(partial, target)) return fail(rename_failed);
    return {};
}

}  // namespace

void push_download_progress(base::EventSink& events, std::string_view sha256, std::uint64_t size, std::uint64_t received) {
    events.push({{"received", received}, {"sha256", sha256}, {"total", size}, {"type", "pluginDownload"}});
}

std::expected<void, std::string> download_artifact(const DownloadServices& services, std::string_view url,
                                                   std::string_view sha256, std::uint64_t size, std::uint64_t max_size,
                                                   const fs::path& target, unsigned mode) {
    // Rejects before any disk or network work: size 0, size above max_size, or a malformed hash.
    if (size == 0 || size > max_size || !is_sha256_hex(sha256)) return fail(text::MANIFEST_INVALID);
    const auto address = base::parse_url(url);
    if (!address || !base::is_web_address(*address)) return fail(text::URL_INVALID);

    // A target that already matches the size and hash is kept and reported as fully received.
    if (verify_file(target, sha256, size)) {
        push_download_progress(services.events, sha256, size, size);
        return {};
    }
    if (!services.files.create_directories(target.parent_path())) return fail(text::FOLDER_FAILED);
    const fs::path partial = fs::path(target).replace_extension(PARTIAL_EXTENSION);
    std::uint64_t received = services.files.size_of(partial).value_or(0);
    // A complete partial file that verifies is only moved into place, with no request.
    if (received == size && verify_file(partial, sha256, size)) {
        if (auto moved = move_into_place(services, partial, target, text::FINISH_FAILED); !moved) return moved;
        push_download_progress(services.events, sha256, size, size);
        return {};
    }
    // A partial file as long as size or longer that does not verify is deleted, so the download
    // restarts from 0.
    if (received >= size) {
        if (!services.files.remove(partial)) return fail(text::RESET_FAILED);
        received = 0;
    }
    push_download_progress(services.events, sha256, size, received);

    // identity asks for an unencoded body, so byte counts and Range offsets match the file on
    // disk.
    platform::HttpRequest request{address->href(false), {{"Accept-Encoding", "identity"}}, services.time_limit};
    if (received > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(received) + "-"});
    Transfer transfer(services, partial, sha256, size, received, mode);
    const platform::HttpReceiver receiver{
        [&](const platform::HttpHead& head) { return transfer.on_head(head); },
        [&](std::span<const std::uint8_t> chunk) { return transfer.on_chunk(chunk); },
    };
    const auto response = services.http.get(request, receiver);

    // A failure recorded by the Transfer takes precedence over the request's own result.
    if (const auto& failure = transfer.failure()) {
        transfer.file().reset();
        if (failure->partial == Partial::remove) services.files.remove(partial);
        return fail(failure->text);
    }
    if (!response) {
        transfer.file().reset();
        // no_response means nothing was received; any other failure counts as an interrupted
        // transfer.
        return fail(response.error().failure == platform::HttpFailure::no_response ? text::CONNECT_FAILED
                                                                                    : text::INTERRUPTED);
    }
    if (!transfer.file()) return fail(text::INTERRUPTED);  // no head reached the transfer
    const bool flushed = transfer.file()->finish();
    transfer.file().reset();
    if (!flushed) return fail(text::FLUSH_FAILED);
    // A body that ended short leaves the partial file for a later resume.
    if (transfer.received() != size) return fail(text::INTERRUPTED);
    // Checked on the disk, not from the bytes as they went by: another program on the same folder
    // or a failing disk may have changed the file meanwhile.
    if (!verify_file(partial, sha256, size)) {
        services.files.remove(partial);
        return fail(text::HASH_MISMATCH);
    }
    if (auto moved = move_into_place(services, partial, target, text::RENAME_FAILED); !moved) return moved;
    push_download_progress(services.events, sha256, size, size);
    return {};
}

}  // namespace vexa::download
