#pragma once
// How a WebSocket opening handshake (TLS first for wss) failed, and the user text for it.
#include <string>

#include <boost/system/error_code.hpp>

namespace vexa::network {

struct OpeningFailure {
    enum class Kind {
        closed,           // the server ended the connection before the upgrade was answered
        io,               // a socket error, and every failed TLS handshake (an untrusted certificate too)
        tls_name,         // the host cannot be a TLS server name
        invalid_address,  // the host cannot stand in a WebSocket URL
        http_status,      // an HTTP answer instead of the upgrade
        protocol,         // anything else: a malformed or oversized answer, a wrong accept key, …
    };
    Kind kind = Kind::protocol;
    boost::system::error_code error;  // io only
    unsigned status = 0;              // http_status only
};

std::string opening_failure_text(const OpeningFailure& failure);

}  // namespace vexa::network
