#pragma once
// The resumable, checked download of one market file into place, with its progress events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/event_sink.hpp"
#include "download/download_files.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"

namespace vexa::download {

inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{150};
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};
inline constexpr std::string_view PARTIAL_EXTENSION = ".part";

// What a download works with; the clock paces the progress events.
struct DownloadServices {
    platform::HttpClient& http;
    base::EventSink& events;
    const platform::Clock& clock;
    DownloadFiles& files = system_download_files();
    std::chrono::milliseconds time_limit = DOWNLOAD_TIMEOUT;  // of each request, head and body
};

// {"received", "sha256", "total", "type":"pluginDownload"}.
void push_download_progress(base::EventSink& events, std::string_view sha256, std::uint64_t size, std::uint64_t received);

// Brings the file of `url` with exactly `size` bytes and this SHA-256 to `target`, resuming from
// the partial file beside it ("{name}.part") where it can. The caller holds the download lock.
// Each failure answers its text and leaves the partial file as the next call can best use it.
std::expected<void, std::string> download_artifact(const DownloadServices& services, std::string_view url,
                                                   std::string_view sha256, std::uint64_t size, std::uint64_t max_size,
                                                   const std::filesystem::path& target, unsigned mode = 0644);

}  // namespace vexa::download
