// Sockets on Linux (BSD sockets).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "base/format.h"
#include "base/socket.h"
#include "base/sys.h"

namespace base::net {
namespace {

int fd(const Socket& s) { return static_cast<int>(s.get()); }

std::string addressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return hostPort(text, ntohs(in6->sin6_port));
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return hostPort(text, ntohs(in4->sin_port));
}

struct AddrList {
    addrinfo* list = nullptr;
    ~AddrList() {
        if (list) freeaddrinfo(list);
    }
};

base::Status lookup(std::string_view host, uint16_t port, bool passive, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    std::string h(host), p = std::to_string(port);
    int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.list);
    if (rc != 0) return base::fail(base::format("cannot resolve %q: %s", host, gai_strerror(rc)));
    return {};
}

void noDelay(int s) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void Socket::reset() {
    if (h_ != -1) ::close(static_cast<int>(h_));
    h_ = -1;
}

long long Socket::recv(char* buf, size_t n) const {
    for (;;) {
        ssize_t r = ::recv(fd(*this), buf, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
    }
}

long long Socket::send(const char* data, size_t n) const {
    for (;;) {
        ssize_t r = ::send(fd(*this), data, n, MSG_NOSIGNAL);
        if (r > 0) return r;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : -1;
    }
}

void Socket::setNonBlocking() const {
    int flags = fcntl(fd(*this), F_GETFL, 0);
    if (flags >= 0) fcntl(fd(*this), F_SETFL, flags | O_NONBLOCK);
}

void Socket::shutdownSend() const { ::shutdown(fd(*this), SHUT_WR); }
void Socket::shutdownBoth() const { ::shutdown(fd(*this), SHUT_RDWR); }

namespace {

// Whether the socket is ready for `events` within `t`.
bool waitFor(const Socket& s, short events, std::chrono::milliseconds t) {
    pollfd p{fd(s), events, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(t.count()));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

bool Socket::waitReadable(std::chrono::milliseconds t) const { return waitFor(*this, POLLIN, t); }
bool Socket::waitWritable(std::chrono::milliseconds t) const { return waitFor(*this, POLLOUT, t); }

uint16_t Socket::localPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd(*this), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

base::Result<Socket> listenTcp(std::string_view host, uint16_t port) {
    AddrList addrs;
    if (auto st = lookup(host, port, true, addrs); !st)
        return base::fail(base::errorf("cannot listen on %s: %w", hostPort(host, port), st.error()));
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) {
            err = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd(s), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd(s), SOMAXCONN) != 0) {
            err = errno;
            continue;
        }
        return s;
    }
    return base::fail(base::format("cannot listen on %s: %s", hostPort(host, port), base::sys::errorText(err)));
}

base::Result<Socket> acceptTcp(const Socket& listener, std::string& remote) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int s;
    do s = ::accept4(fd(listener), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    if (s < 0) return base::fail(base::format("accepting a connection failed: %s", base::sys::errorText(errno)));
    noDelay(s);
    remote = addressText(a);
    return Socket(s);
}

base::Result<Socket> connectTcp(std::string_view host, uint16_t port) {
    AddrList addrs;
    if (auto st = lookup(host, port, false, addrs); !st) return base::fail(st.error());
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) {
            err = errno;
            continue;
        }
        if (::connect(fd(s), a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            continue;
        }
        noDelay(fd(s));
        return s;
    }
    return base::fail(base::format("cannot connect to %s: %s", hostPort(host, port), base::sys::errorText(err)));
}

namespace {

// Connects the socket within `left`; 0 or the error number.
int connectWithin(const Socket& s, const addrinfo* a, std::chrono::milliseconds left) {
    int flags = fcntl(fd(s), F_GETFL, 0);
    fcntl(fd(s), F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd(s), a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return errno;
        if (left.count() <= 0 || !waitFor(s, POLLOUT, left)) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        if (err != 0) return err;
    }
    fcntl(fd(s), F_SETFL, flags);
    return 0;
}

}  // namespace

base::Result<Socket> connectTcp(std::string_view host, uint16_t port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    AddrList addrs;
    if (auto st = lookup(host, port, false, addrs); !st) return base::fail(st.error());
    int err = EADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) {
            err = errno;
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if ((err = connectWithin(s, a, left)) != 0) continue;
        noDelay(fd(s));
        return s;
    }
    return base::fail(base::format("cannot connect to %s: %s", hostPort(host, port), base::sys::errorText(err)));
}

}  // namespace base::net
