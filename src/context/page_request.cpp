/*
 * Answers one request on the page origin from the asset table. The path loses its query and
 * fragment, then either names a key exactly or falls back to the entry document. The served key
 * decides the content type and, for HTML, the policy built from that document's hash sources.
 */
#include "context/page_request.hpp"

#include "context/page_policy.hpp"

namespace vexa::context {

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::string_view content_type_of(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".json")) return "application/json";
    return "application/octet-stream";
}

std::expected<PageResponse, std::string> serve_page_request(const PageAssets& assets, std::string_view policy,
                                                            std::string_view path) {
    // '/app.js?v=2' and '/app.js#top' both become '/app.js', and '/?x=1' becomes '/'.
    if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    PageResponse response;
    auto body = path.empty() || path == "/" ? std::nullopt : assets.look_up(path);
    // The key records what was actually served, so a fallback reports the entry document and gets
    // its type and policy.
    response.key = body ? std::string(path) : std::string(ENTRY_DOCUMENT);
    if (!body) body = assets.look_up(ENTRY_DOCUMENT);
    if (!body) return std::unexpected("entry document missing");
    response.body = std::move(*body);
    response.content_type = content_type_of(response.key);
    if (response.content_type == "text/html") {
        const auto hashes = assets.hash_sources(response.key);
        response.content_security_policy = assemble_page_policy(policy, hashes);
    }
    return response;
}

}  // namespace vexa::context
