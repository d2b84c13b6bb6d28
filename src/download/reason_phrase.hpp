#pragma once
// The standard reason phrase of an HTTP status code.
#include <optional>
#include <string>
#include <string_view>

namespace vexa::download {

// The registered phrase ("Not Found" for 404); nothing for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string status_line_text(int status);

}  // namespace vexa::download
