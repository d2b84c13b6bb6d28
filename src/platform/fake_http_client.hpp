#pragma once
// An HTTP client that answers from a script, for tests: each request takes the next exchange and
// is kept for the test to look at.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace vexa::platform {

class FakeHttpClient final : public HttpClient {
public:
    struct Exchange {
        std::optional<HttpHead> head;     // none: the request fails before any head
        std::vector<std::string> chunks;  // the body, piece by piece
        bool cut = false;                 // the body fails after its pieces
        // Runs before piece `i` is handed over (a test moves its clock here).
        std::function<void(std::size_t i)> before_chunk;
    };

    static HttpHead head(int status, std::vector<HttpHeader> headers = {}) { return {status, std::move(headers)}; }

    void answer(Exchange exchange) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(exchange));
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::expected<HttpResponse, HttpError> get(const HttpRequest& request, const HttpReceiver& receiver) override {
        Exchange exchange;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (script_.empty()) return std::unexpected(HttpError{HttpFailure::no_response, "no answer scripted"});
            exchange = std::move(script_.front());
            script_.pop_front();
        }
        if (!exchange.head) return std::unexpected(HttpError{HttpFailure::no_response, "connection refused"});
        if (receiver.on_head(*exchange.head) == HttpFlow::stop) return HttpResponse{*exchange.head, true};
        for (std::size_t i = 0; i < exchange.chunks.size(); ++i) {
            if (exchange.before_chunk) exchange.before_chunk(i);
            const auto& chunk = exchange.chunks[i];
            const std::span bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
            if (receiver.on_chunk(bytes) == HttpFlow::stop) return HttpResponse{*exchange.head, true};
        }
        if (exchange.cut) return std::unexpected(HttpError{HttpFailure::body_interrupted, "connection lost"});
        return HttpResponse{*exchange.head, false};
    }

private:
    mutable std::mutex mutex_;
    std::deque<Exchange> script_;
    std::vector<HttpRequest> requests_;
};

}  // namespace vexa::platform
