/*
 * Turns an OpeningFailure into its user text: fixed texts for most kinds, the socket-error text
 * for io, and a text with the HTTP status spliced in for http_status.
 */
#include "network/opening_failure.hpp"

#include "network/connect_error.hpp"
#include "network/link_texts.hpp"

namespace vexa::network {

std::string opening_failure_text(const OpeningFailure& failure) {
    using Kind = OpeningFailure::Kind;
    switch (failure.kind) {
        case Kind::closed:
            return std::string(link_text::websocket_closed);
        case Kind::io:
            return std::string(connect_error_text(failure.error));
        case Kind::tls_name:
            return std::string(link_text::tls_handshake_failed);
        case Kind::invalid_address:
            return std::string(link_text::websocket_address_invalid);
        case Kind::http_status:
            return std::string(link_text::websocket_upgrade_refused_prefix) + std::to_string(failure.status) +
                   std::string(link_text::websocket_upgrade_refused_suffix);
        // protocol breaks out of the switch so it shares the final return with any Kind value
        // outside the listed cases.
        case Kind::protocol:
            break;
    }
    return std::string(link_text::websocket_protocol_error);
}

}  // namespace vexa::network
