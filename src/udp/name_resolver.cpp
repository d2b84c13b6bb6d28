/*
 * Resolves host names with getaddrinfo for any address family, keeping one IP per converted result
 * entry in the resolver's order; system_name_resolver hands out a single shared instance.
 */
#include "udp/name_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

namespace vexa::udp {

namespace {

class SystemNameResolver final : public NameResolver {
public:
    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host) override {
        const std::string name(host);
        // An embedded NUL would cut the name short at c_str(), so such a host is refused rather
        // than resolved as a shorter name.
        if (name.find('\0') != std::string::npos) return std::unexpected(std::string("invalid host"));
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for datagram sockets only keeps getaddrinfo from repeating each address once per
        // socket type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* head = nullptr;
        if (const int failed = ::getaddrinfo(name.c_str(), nullptr, &hints, &head); failed != 0) {
            return std::unexpected(std::string(::gai_strerror(failed)));
        }
        std::vector<IpAddress> addresses;
        for (const addrinfo* entry = head; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_addr == nullptr) continue;
            // Entries that socket_address_of cannot convert are skipped. Duplicates are kept, and
            // an empty list still counts as success.
            if (const auto address = socket_address_of(*entry->ai_addr)) addresses.push_back(address->ip);
        }
        ::freeaddrinfo(head);
        return addresses;
    }
};

}  // namespace

NameResolver& system_name_resolver() {
    static SystemNameResolver resolver;
    return resolver;
}

}  // namespace vexa::udp
