/*
 * Maps a socket error to one of the link's user texts: an unexpected end of stream counts as an
 * interrupted connection, and only codes of the system or generic category are matched against
 * errno values, so a code from any other category gets the catch-all text.
 */
#include "network/connect_error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

#include "network/link_texts.hpp"

namespace vexa::network {

std::string_view connect_error_text(const boost::system::error_code& error) {
    if (error == boost::asio::error::eof) return link_text::connection_interrupted;
    const auto& category = error.category();
    // Errno numbers mean something only in these two categories, so an equal value from another
    // category must not pick a text.
    if (category != boost::system::system_category() && category != boost::system::generic_category()) {
        return link_text::connection_other;
    }
    switch (error.value()) {
        case EACCES:
        case EPERM:
            return link_text::permission_denied;
        case ECONNREFUSED:
            return link_text::connection_refused;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ESHUTDOWN:
            return link_text::connection_interrupted;
        case ETIMEDOUT:
        case ECANCELED:
            return link_text::connection_timed_out;
        default:
            return link_text::connection_other;
    }
}

}  // namespace vexa::network
