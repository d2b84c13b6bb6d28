#include "download/download_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vexa::download {

namespace {

namespace fs = std::filesystem;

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

    bool rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return false;
        // The move lives in the folder; without this a crash may undo it.
        const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }

    std::unique_ptr<PartialFile> open_partial(const fs::path& path, bool append, unsigned mode) override {
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
        const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
        if (fd < 0) return nullptr;
        return std::make_unique<PosixPartialFile>(fd);
    }
};

}  // namespace

DownloadFiles& system_download_files() {
    static SystemDownloadFiles files;
    return files;
}

}  // namespace vexa::download
