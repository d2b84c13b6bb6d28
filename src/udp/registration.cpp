/*
 * Builds and sends the registration datagram, then reports the local candidates. register_udp
 * checks its input, resolves the host, picks the first IPv4 address and sends the frame once
 * through the endpoint's socket. It then reads the socket's local port and pushes a udpLocal event
 * built from the interface listing. Each failure returns before the later steps, so nothing is
 * pushed when registration fails.
 */
#include "udp/registration.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "udp/error_text.hpp"
#include "udp/limits.hpp"
#include "udp/peer_events.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"
#include "wire/hex_id.hpp"

namespace vexa::udp {

namespace {

// Literal IPv4 and IPv6 texts skip the resolver; an IPv6 literal then fails later because there is
// no IPv4 address.
std::expected<std::vector<IpAddress>, std::string> resolve_host(std::string_view host, NameResolver& resolver) {
    if (auto ip = parse_dotted_quad(host)) return std::vector{*ip};
    if (auto ip = parse_ipv6_literal(host)) return std::vector{*ip};
    auto resolved = resolver.resolve(host);
    if (!resolved) return wire::fail(error_text::resolve_failed);
    return resolved;
}

}  // namespace

std::expected<wire::Bytes, std::string> registration_frame(std::string_view client_id, std::string_view ticket) {
    // Written by hand: the record's keys go in field order.
    const std::string body = R"({"clientId":)" + nlohmann::json(client_id).dump() + R"(,"ticket":)" +
                             nlohmann::json(ticket).dump() + "}";
    return wire::encode_frame(wire::make_packet(wire::KIND_REQUEST, "op:210\n", wire::bytes_of(body)));
}

std::vector<Candidate> collect_local_candidates(const std::vector<IpAddress>& addresses, std::uint16_t port) {
    std::vector<Candidate> candidates;
    for (const IpAddress& ip : addresses) {
        if (candidates.size() == MAX_LOCAL_CANDIDATES) break;
        if (!ip.is_ipv4() || ip.bytes[0] == 127) continue;
        candidates.push_back(Candidate{.ip = address_text(ip), .port = port});
    }
    return candidates;
}

std::expected<void, std::string> register_udp(std::string_view client_id, std::string_view ticket, std::string_view host,
                                              std::uint16_t port, UdpEndpoint& endpoint) {
    // The ticket reaches the body as a JSON string, which must be UTF-8; the bridge only ever passes
    // text it read from JSON.
    if (ticket.size() > MAX_TICKET_LEN || !wire::is_hex_id(client_id) || !base::is_valid_utf8(ticket)) {
        return wire::fail(error_text::invalid_registration);
    }
    auto addresses = resolve_host(host, endpoint.resolver());
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    const auto server = std::find_if(addresses->begin(), addresses->end(), [](const IpAddress& ip) { return ip.is_ipv4(); });
    if (server == addresses->end()) return wire::fail(error_text::no_ipv4_address);

    auto frame = registration_frame(client_id, ticket);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!endpoint.socket().send_to(*frame, SocketAddress{.ip = *server, .port = port})) {
        return wire::fail(error_text::registration_failed);
    }

    const auto local = endpoint.socket().local_address();
    if (!local) return wire::fail(error_text::udp_closed);
    // A failing interface listing is treated as empty, so the event still goes out, with no
    // candidates.
    const auto interfaces = endpoint.interfaces().list().value_or(std::vector<IpAddress>{});
    endpoint.events().push(udp_local_event(collect_local_candidates(interfaces, local->port)));
    return {};
}

}  // namespace vexa::udp
