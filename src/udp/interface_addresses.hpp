#pragma once
// The machine's local interface addresses: the source the UDP layer asks, the system's listing,
// and the sorted text list whose changes count as a network change.
#include <optional>
#include <string>
#include <vector>

#include "udp/socket_address.hpp"

namespace vexa::udp {

class InterfaceAddressSource {
public:
    virtual ~InterfaceAddressSource() = default;
    // Unicast addresses of every local interface in the system's order; nothing when listing fails.
    virtual std::optional<std::vector<IpAddress>> list() = 0;
};

// getifaddrs.
InterfaceAddressSource& system_interface_addresses();

// The texts of every listed address except 127/8 and ::1, duplicates kept, in ascending byte order.
// A failed listing gives an empty list.
std::vector<std::string> list_interface_addresses(InterfaceAddressSource& source);

}  // namespace vexa::udp
