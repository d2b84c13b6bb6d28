#include "download/download_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vexa::download {

namespace {

namespace fs = std::filesystem;

// Written data is handed to the disk in steps of this size while the download goes on, so the
// flush at the end waits only for the last step instead of the whole file.
constexpr std::uint64_t WRITEBACK_STEP = 1024 * 1024;

class PosixPartialFile final : public PartialFile {
public:
    explicit PosixPartialFile(int fd) : fd_(fd) {}
    ~PosixPartialFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            pending_ += static_cast<std::uint64_t>(n);
        }
        if (pending_ >= WRITEBACK_STEP) {
            // Starts the writeback of the bytes just written and returns; a failure here shows in
            // the flush at the end.
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            if (end >= 0)
                ::sync_file_range(fd_, end - static_cast<off_t>(pending_), static_cast<off_t>(pending_),
                                  SYNC_FILE_RANGE_WRITE);
            pending_ = 0;
        }
        return true;
    }

    bool finish() override {
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(std::exchange(fd_, -1)) == 0;
        return synced && closed;
    }

private:
    int fd_;
    std::uint64_t pending_ = 0;  // bytes written since the last writeback started
};

class SystemDownloadFiles final : public DownloadFiles {
public:
    std::optional<std::uint64_t> size_of(const fs::path& path) override {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error) return std::nullopt;
        return size;
    }

    bool create_directories(const fs::path& dir) override {
        std::error_code error;
        fs::create_directories(dir, error);
        return !error;
    }

    bool remove(const fs::path& path) override {
        std::error_code error;
        fs::remove(path, error);
        return !error;
    }

    // A move that a crash undoes leaves the complete partial file, which the next call moves
    // without a request: the folder needs no flush.
    bool rename(const fs::path& from, const fs::path& to) override { return ::rename(from.c_str(), to.c_str()) == 0; }

    std::unique_ptr<PartialFile> open_partial(const fs::path& path, bool append, unsigned mode) override {
        // Without waiting on what stands there: a FIFO at the path would hold the open (and the
        // download lock with it) until some other program opened it for reading.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
        const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
        if (fd < 0) return nullptr;
        struct stat status{};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<PosixPartialFile>(fd);
    }
};

}  // namespace

DownloadFiles& system_download_files() {
    static SystemDownloadFiles files;
    return files;
}

}  // namespace vexa::download
