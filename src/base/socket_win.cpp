// Sockets on Windows (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "base/socket.h"
#include "base/sys.h"

namespace base::net {
namespace {

SOCKET sock(const Socket& s) { return static_cast<SOCKET>(s.get()); }

// Winsock is started once and stays up for the life of the process.
bool started() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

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
    if (!started()) return base::fail("cannot start Winsock");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    std::string h(host), p = std::to_string(port);
    int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.list);
    if (rc != 0) return base::fail(base::format("cannot resolve %q: %s", host, base::sys::errorText(rc)));
    return {};
}

// A socket that started programs do not inherit.
Socket newSocket(const addrinfo* a) {
    SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return Socket(s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s));
}

void noDelay(SOCKET s) {
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

void Socket::reset() {
    if (h_ != -1) closesocket(static_cast<SOCKET>(h_));
    h_ = -1;
}

long long Socket::recv(char* buf, size_t n) const {
    int r = ::recv(sock(*this), buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
    if (r != SOCKET_ERROR) return r;
    return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long long Socket::send(const char* data, size_t n) const {
    int r = ::send(sock(*this), data, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (r > 0) return r;
    return r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

void Socket::setNonBlocking() const {
    u_long on = 1;
    ioctlsocket(sock(*this), FIONBIO, &on);
}

void Socket::shutdownSend() const { ::shutdown(sock(*this), SD_SEND); }
void Socket::shutdownBoth() const { ::shutdown(sock(*this), SD_BOTH); }

bool Socket::waitReadable(std::chrono::milliseconds t) const {
    WSAPOLLFD p{sock(*this), POLLRDNORM, 0};
    return WSAPoll(&p, 1, static_cast<INT>(t.count())) > 0;
}

bool Socket::waitWritable(std::chrono::milliseconds t) const {
    WSAPOLLFD p{sock(*this), POLLWRNORM, 0};
    return WSAPoll(&p, 1, static_cast<INT>(t.count())) > 0;
}

uint16_t Socket::localPort() const {
    sockaddr_storage a{};
    int len = sizeof a;
    if (getsockname(sock(*this), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

base::Result<Socket> listenTcp(std::string_view host, uint16_t port) {
    AddrList addrs;
    if (auto st = lookup(host, port, true, addrs); !st)
        return base::fail(base::errorf("cannot listen on %s: %w", hostPort(host, port), st.error()));
    int err = WSAEADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        Socket s = newSocket(a);
        if (!s.valid()) {
            err = WSAGetLastError();
            continue;
        }
        // No other socket may take over the port while we hold it.
        BOOL one = TRUE;
        setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
        if (::bind(sock(s), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(sock(s), SOMAXCONN) != 0) {
            err = WSAGetLastError();
            continue;
        }
        return s;
    }
    return base::fail(base::format("cannot listen on %s: %s", hostPort(host, port), base::sys::errorText(err)));
}

base::Result<Socket> acceptTcp(const Socket& listener, std::string& remote) {
    sockaddr_storage a{};
    int len = sizeof a;
    SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&a), &len);
    if (s == INVALID_SOCKET)
        return base::fail(base::format("accepting a connection failed: %s", base::sys::errorText(WSAGetLastError())));
    Socket owned(static_cast<intptr_t>(s));
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    noDelay(s);
    remote = addressText(a);
    return owned;
}

base::Result<Socket> connectTcp(std::string_view host, uint16_t port) {
    AddrList addrs;
    if (auto st = lookup(host, port, false, addrs); !st) return base::fail(st.error());
    int err = WSAEADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        Socket s = newSocket(a);
        if (!s.valid()) {
            err = WSAGetLastError();
            continue;
        }
        if (::connect(sock(s), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            continue;
        }
        noDelay(sock(s));
        return s;
    }
    return base::fail(base::format("cannot connect to %s: %s", hostPort(host, port), base::sys::errorText(err)));
}

namespace {

// Connects the socket within `left`; 0 or the Winsock error.
int connectWithin(const Socket& s, const addrinfo* a, std::chrono::milliseconds left) {
    s.setNonBlocking();
    if (::connect(sock(s), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return err;
        if (left.count() <= 0) return WSAETIMEDOUT;
        // select, not WSAPoll: WSAPoll does not report a refused connection on every Windows 10.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock(s), &writable);
        FD_SET(sock(s), &failed);
        timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000 * 1000)};
        if (select(0, nullptr, &writable, &failed, &tv) <= 0) return WSAETIMEDOUT;
        int soError = 0, len = sizeof soError;
        if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
            return WSAGetLastError();
        if (soError != 0) return soError;
        if (FD_ISSET(sock(s), &failed)) return WSAECONNREFUSED;
    }
    u_long off = 0;
    ioctlsocket(sock(s), FIONBIO, &off);
    return 0;
}

}  // namespace

base::Result<Socket> connectTcp(std::string_view host, uint16_t port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    AddrList addrs;
    if (auto st = lookup(host, port, false, addrs); !st) return base::fail(st.error());
    int err = WSAEADDRNOTAVAIL;
    for (addrinfo* a = addrs.list; a; a = a->ai_next) {
        Socket s = newSocket(a);
        if (!s.valid()) {
            err = WSAGetLastError();
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if ((err = connectWithin(s, a, left)) != 0) continue;
        noDelay(sock(s));
        return s;
    }
    return base::fail(base::format("cannot connect to %s: %s", hostPort(host, port), base::sys::errorText(err)));
}

}  // namespace base::net
