#pragma once
// Files as tests set them up and look at them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"

namespace vexa::platform {

// The content of a regular file, or nothing when there is none at `path`.
inline std::optional<std::string> file_content(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    auto content = read_file(path);
    if (!content) throw std::runtime_error(content.error());
    return std::move(*content);
}

// Writes `bytes` as the whole file, making its folders.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    if (auto written = replace_file(path, bytes); !written) throw std::runtime_error(written.error());
}

// Makes a FIFO at `path` (its folders too) and runs `work` beside it. Work that waits on the FIFO
// (an open or a read with no writer) is released once `guard` has passed: the FIFO is opened and
// closed again from here, as a writer that sends nothing. Whether `work` returned by itself within
// the guard, and what it answered.
template <class Work>
auto beside_a_fifo(const std::filesystem::path& path, Work work, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    std::filesystem::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + path.string());
    auto done = std::async(std::launch::async, std::move(work));
    const bool by_itself = done.wait_for(guard) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // Opened for both ends, a FIFO never waits; its closing gives the waiting side an end of file.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    return std::make_pair(by_itself, done.get());
}

}  // namespace vexa::platform
