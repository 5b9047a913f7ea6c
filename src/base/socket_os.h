// The BSD socket calls as each system has them, for the socket code both systems share
// (socket_bsd.cpp) and the two system files (socket_linux.cpp, socket_win.cpp). Linux sockets and
// Winsock differ in a few types and in the calls declared at the end, which each system's file
// defines. Only those three files include this header.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <chrono>
#include <string>

#include "base/socket.h"

namespace base::net::os {

#ifdef _WIN32
using Native = SOCKET;
using AddrLen = int;
inline constexpr int kNoAddress = WSAEADDRNOTAVAIL;
#else
using Native = int;
using AddrLen = socklen_t;
inline constexpr int kNoAddress = EADDRNOTAVAIL;
#endif

inline Native native(const Socket& s) { return static_cast<Native>(s.get()); }

// Makes the system ready for sockets (Winsock is started once, for the life of the process).
base::Status start();
// The error of the last failed socket call on this thread.
int lastError();
// The text of an address lookup's failure code.
std::string lookupError(int code);
// A socket for the address, which started programs do not inherit; invalid on failure.
Socket open(const addrinfo& a);
// Sets up a listener before it binds its port: Linux lets it take a port that connections of an
// earlier listener still wait on; Windows keeps any other socket off the port while it holds it.
void prepareListener(const Socket& s);
// The next connection on the listener, which started programs do not inherit, and the address of
// its peer; invalid on failure.
Socket accept(const Socket& listener, sockaddr_storage& peer);
// Connects the socket to the address within `left` and leaves it blocking again; 0, or the code of
// the failure (the system's time-out code when `left` passes first).
int connectWithin(const Socket& s, const addrinfo& a, std::chrono::milliseconds left);

}  // namespace base::net::os
