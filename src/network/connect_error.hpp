#pragma once
// The user text for a socket error, by the kind of the error.
#include <string_view>

#include <boost/system/error_code.hpp>

namespace vexa::network {

// Permission denied; connection refused; reset, aborted, broken pipe or an unexpected end of stream;
// timed out (cancelled counts so); anything else.
std::string_view connect_error_text(const boost::system::error_code& error);

}  // namespace vexa::network
