/*
 * Test doubles for the interface listing and the name resolver, each answering from state the test
 * set and guarding it with a mutex so a loop thread and the test can use them together.
 */
#pragma once
// An interface listing and a name resolver that answer what the test set.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "udp/interface_addresses.hpp"
#include "udp/name_resolver.hpp"

namespace vexa::udp::testing {

class FakeInterfaceAddresses final : public InterfaceAddressSource {
public:
    // Starts with an empty list, and the test may set nullopt, which `list()` returns unchanged.
    explicit FakeInterfaceAddresses(std::optional<std::vector<IpAddress>> addresses = std::vector<IpAddress>{})
        : addresses_(std::move(addresses)) {}
    std::optional<std::vector<IpAddress>> list() override {
        std::lock_guard lock(mutex_);
        return addresses_;
    }
    void set(std::optional<std::vector<IpAddress>> addresses) {
        std::lock_guard lock(mutex_);
        addresses_ = std::move(addresses);
    }

private:
    std::mutex mutex_;
    std::optional<std::vector<IpAddress>> addresses_;
};

// Unknown hosts fail; every question is counted.
class FakeNameResolver final : public NameResolver {
public:
    // The counter is bumped before the lookup, so failed lookups are counted too.
    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host) override {
        std::lock_guard lock(mutex_);
        ++questions_;
        const auto found = hosts_.find(std::string(host));
        if (found == hosts_.end()) return std::unexpected(std::string("unknown host"));
        return found->second;
    }
    void add(std::string host, std::vector<IpAddress> addresses) {
        std::lock_guard lock(mutex_);
        // Adding a host again replaces its earlier addresses.
        hosts_[std::move(host)] = std::move(addresses);
    }
    int questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<IpAddress>> hosts_;
    int questions_ = 0;
};

}  // namespace vexa::udp::testing
