/*
 * Puts a POSIX datagram socket behind DatagramSocket. open_udp_socket creates an IPv4 socket and
 * hands the descriptor to PosixUdpSocket at once, then binds it to any address with a
 * system-chosen port and makes it non-blocking. Sends turn a SocketAddress into the matching
 * sockaddr, while receives and local_address turn addresses back through socket_address_of. The
 * object owns the descriptor and closes it when destroyed.
 */
#include "udp/posix_udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::udp {

namespace {

// Zeroes the storage first so padding and unused fields are 0, fills the struct of the address's
// family in network byte order, and returns that struct's size for sendto to read.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.ip.is_ipv4()) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.ip.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    v6.sin6_flowinfo = htonl(address.flow_info);
    v6.sin6_scope_id = address.scope_id;
    std::memcpy(&v6.sin6_addr, address.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

std::string system_error(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

class PosixUdpSocket final : public DatagramSocket {
public:
    explicit PosixUdpSocket(int fd) : fd_(fd) {}
    PosixUdpSocket(const PosixUdpSocket&) = delete;
    PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;
    ~PosixUdpSocket() override { ::close(fd_); }

    // Counts as sent only when the whole datagram went out; MSG_NOSIGNAL keeps a failing send from
    // raising SIGPIPE.
    bool send_to(wire::ByteView datagram, const SocketAddress& target) override {
        sockaddr_storage to{};
        const socklen_t length = to_sockaddr(target, to);
        const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&to), length);
        return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
    }

    std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer) override {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // MSG_TRUNC answers the datagram's real length, so an oversized one shows as oversized.
        const ssize_t size = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &length);
        // Because the socket is non-blocking, having nothing to read also ends here, just as an
        // error does.
        if (size < 0) return std::nullopt;
        auto source = socket_address_of(reinterpret_cast<const sockaddr&>(from));
        // A sender address that socket_address_of cannot convert drops the datagram, which
        // recvfrom has already consumed.
        if (!source) return std::nullopt;
        // Because of MSG_TRUNC, size can exceed buffer.size(), and only the first buffer.size()
        // bytes were stored.
        return ReceivedDatagram{.size = static_cast<std::size_t>(size), .source = *source};
    }

    std::optional<SocketAddress> local_address() const override {
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
        return socket_address_of(reinterpret_cast<const sockaddr&>(own));
    }

private:
    int fd_;
};

}  // namespace

std::expected<std::unique_ptr<DatagramSocket>, std::string> open_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error("socket"));
    // The object owns the descriptor before bind, so every later failure return closes it through
    // the destructor.
    auto socket = std::make_unique<PosixUdpSocket>(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::unexpected(system_error("bind"));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(system_error("non-blocking"));
    return socket;
}

}  // namespace vexa::udp
