#pragma once
// The head of an HTTP response (status and header fields) and its assembly from the header
// lines a transfer hands over one by one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpHead {
    int status = 0;
    std::vector<HttpHeader> headers;  // in the order received

    // The value of the first field with this name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body length the server declared: Content-Length, unless Transfer-Encoding overrides it
    // or the field is malformed or repeated with different values.
    std::optional<std::uint64_t> content_length() const;
};

// Collects the lines of one response head. Informational (1xx) heads before the final one are
// dropped, as the client answers only with the final head.
class HeadReader {
public:
    // One line, with or without its line end. The complete head when `line` is the blank line
    // that ends a final head; nothing otherwise.
    std::optional<HttpHead> take_line(std::string_view line);

private:
    HttpHead head_;
    bool has_status_ = false;
};

}  // namespace vexa::platform
