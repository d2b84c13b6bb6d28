#pragma once
// Host names to addresses, for the registration datagram.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "udp/socket_address.hpp"

namespace vexa::udp {

class NameResolver {
public:
    virtual ~NameResolver() = default;
    // Addresses of every family in the resolver's order, or the resolver's error text.
    virtual std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host) = 0;
};

// getaddrinfo; blocks while it resolves.
NameResolver& system_name_resolver();

}  // namespace vexa::udp
