#pragma once
// A small HTTP server on 127.0.0.1 for client tests: one thread, one connection at a time. It
// records each request head and hands the connection to the test's reply function, which writes
// exactly the bytes its case needs, in the pieces and at the moments it chooses. With an SSL_CTX
// it speaks TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vexa::platform {

// A listening TCP socket on 127.0.0.1 at a port the system picks: the socket and the port.
inline std::pair<int, int> listen_on_loopback(int backlog) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    return {listener, ntohs(address.sin_port)};
}

class LoopbackHttpServer {
public:
    class Connection {
    public:
        // False once the client has gone.
        bool write(std::string_view bytes) {
            while (!bytes.empty()) {
                const long sent = tls_ ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (sent <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
            return true;
        }
        // Reads and drops whatever comes until the client closes the connection.
        void wait_until_client_leaves() {
            char buffer[4096];
            while (read(buffer, sizeof buffer) > 0) {
            }
        }

    private:
        friend class LoopbackHttpServer;
        Connection(int fd, SSL* tls) : fd_(fd), tls_(tls) {}
        long read(char* buffer, std::size_t size) {
            return tls_ ? SSL_read(tls_, buffer, static_cast<int>(size)) : ::recv(fd_, buffer, size, 0);
        }
        int fd_;
        SSL* tls_;
    };
    using Reply = std::function<void(Connection&)>;

    explicit LoopbackHttpServer(Reply reply, SSL_CTX* tls = nullptr) : reply_(std::move(reply)), tls_(tls) {
        // A TLS write to a client that has left must fail, not end the test (the program ignores
        // SIGPIPE as well).
        std::signal(SIGPIPE, SIG_IGN);
        std::tie(listener_, port_) = listen_on_loopback(8);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackHttpServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the thread from accept
        thread_.join();
        ::close(listener_);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::string url(std::string_view path = "/") const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    int port() const { return port_; }

    // Connections accepted so far, whether or not a request came on them.
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

    // Each request head as received, up to and with its blank line.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            SSL* tls = nullptr;
            if (tls_) {
                tls = SSL_new(tls_);
                SSL_set_fd(tls, fd);
            }
            if (!tls || SSL_accept(tls) == 1) {
                Connection connection(fd, tls);
                if (read_head(connection)) reply_(connection);
                if (tls) SSL_shutdown(tls);
            }
            SSL_free(tls);
            ::close(fd);
        }
    }

    bool read_head(Connection& connection) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const long got = connection.read(buffer, sizeof buffer);
            if (got <= 0) return false;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
        return true;
    }

    Reply reply_;
    SSL_CTX* tls_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    int connections_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace vexa::platform
