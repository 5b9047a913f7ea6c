// The portable parts of the sockets.
#include "base/socket.h"

#include "base/format.h"

namespace base::net {

std::string hostPort(std::string_view host, uint16_t port) {
    if (host.find(':') != std::string_view::npos) return base::format("[%s]:%d", host, port);
    return base::format("%s:%d", host, port);
}

bool Socket::sendAll(std::string_view data) const {
    while (!data.empty()) {
        long long r = send(data.data(), data.size());
        if (r == kWouldBlock) {
            waitWritable(std::chrono::seconds(1));
            continue;
        }
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
}

}  // namespace base::net
