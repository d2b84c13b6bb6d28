/*
 * Checks the page's arguments for a market fetch, then fetches one small file into memory.
 * read_fetch_args turns the arguments into a FetchRequest, and market_fetch sends one GET with it.
 * Its head and body callbacks stop the transfer on anything that is not 2xx or would grow past the
 * limit, and each outcome maps to one download text.
 */
#include "download/market_fetch.hpp"

#include "base/bridge_args.hpp"
#include "base/strict_json.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "download/download_texts.hpp"

namespace vexa::download {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<FetchRequest, std::string> read_fetch_args(const nlohmann::json& args) {
    const auto address = base::arg_string(args, 0);
    if (!address) return std::unexpected(address.error());
    const auto url = base::parse_url(*address);
    if (!url) return fail(text::URL_INVALID);
    // A missing second argument counts as an invalid limit, just like one outside 1 to
    // MAX_FETCH_LIMIT.
    const auto limit = args.size() > 1 ? base::json_integer(args[1], 1, static_cast<std::int64_t>(MAX_FETCH_LIMIT))
                                       : std::nullopt;
    if (!limit) return fail(text::FETCH_LIMIT_INVALID);
    if (!base::is_web_address(*url)) return fail(text::URL_INVALID);
    return FetchRequest{url->href(false), static_cast<std::uint64_t>(*limit), FETCH_TIMEOUT};
}

std::expected<std::string, std::string> market_fetch(platform::HttpClient& http, const FetchRequest& request) {
    std::string body;
    std::optional<std::string_view> refused;
    const platform::HttpReceiver receiver{
        [&](const platform::HttpHead& head) {
            const auto length = head.content_length();
            if (head.status < 200 || head.status > 299 || (length && *length > request.limit)) {
                refused = text::MARKET_ANSWER_INVALID;
                return platform::HttpFlow::stop;
            }
            return platform::HttpFlow::proceed;
        },
        [&](std::span<const std::uint8_t> chunk) {
            // The body never exceeds the limit, so the subtraction cannot wrap. With limit 100 and
            // 100 bytes held, any nonempty chunk is refused.
            if (chunk.size() > request.limit - body.size()) {
                refused = text::FETCH_TOO_LARGE;
                return platform::HttpFlow::stop;
            }
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return platform::HttpFlow::proceed;
        },
    };
    const auto response = http.get({request.url, {}, request.time_limit}, receiver);
    // A refusal from a callback takes precedence over whatever get answers after being stopped.
    if (refused) return fail(*refused);
    if (!response)
        return fail(response.error().failure == platform::HttpFailure::no_response ? text::MARKET_CONNECT_FAILED
                                                                                    : text::FETCH_INTERRUPTED);
    // The check runs on the whole body, so a character split across chunks passes.
    if (!base::is_valid_utf8(body)) return fail(text::FETCH_NOT_UTF8);
    return body;
}

}  // namespace vexa::download
