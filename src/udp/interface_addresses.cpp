/*
 * Lists local interface addresses with getifaddrs and turns them into text, dropping loopback
 * addresses and sorting the rest. system_interface_addresses hands out one static
 * SystemInterfaceAddresses, and list_interface_addresses works with any source, so another source
 * can stand in for it.
 */
#include "udp/interface_addresses.hpp"

#include <ifaddrs.h>

#include <algorithm>

namespace vexa::udp {

namespace {

class SystemInterfaceAddresses final : public InterfaceAddressSource {
public:
    std::optional<std::vector<IpAddress>> list() override {
        ifaddrs* head = nullptr;
        // A failed listing becomes nullopt, which list_interface_addresses turns into an empty
        // list.
        if (::getifaddrs(&head) != 0) return std::nullopt;
        std::vector<IpAddress> addresses;
        for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
            // Entries without an address are skipped, as are any socket_address_of does not
            // convert.
            if (entry->ifa_addr == nullptr) continue;
            if (const auto address = socket_address_of(*entry->ifa_addr)) addresses.push_back(address->ip);
        }
        ::freeifaddrs(head);
        return addresses;
    }
};

bool is_loopback(const IpAddress& ip) {
    // The whole 127/8 range counts as loopback, not just 127.0.0.1.
    if (ip.is_ipv4()) return ip.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == v6_loopback;
}

}  // namespace

InterfaceAddressSource& system_interface_addresses() {
    static SystemInterfaceAddresses source;
    return source;
}

std::vector<std::string> list_interface_addresses(InterfaceAddressSource& source) {
    std::vector<std::string> texts;
    for (const IpAddress& ip : source.list().value_or(std::vector<IpAddress>{})) {
        if (!is_loopback(ip)) texts.push_back(address_text(ip));
    }
    // Sorting compares the text strings, not the address bytes.
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace vexa::udp
