// The socket calls of BoundedStream (http_stream.h) on Winsock: WSAPoll,
// recv and send (which raise no signal there), and a send that never waits
// made by putting the socket in non-blocking mode for that one call.
// cpp-httplib's header includes <winsock2.h> and starts Winsock.
#include <climits>
#include <cstdlib>

#include "http_stream.h"

namespace dmtavlin::socket_io {

namespace {

int Chunk(std::size_t size) {
    return static_cast<int>(size > INT_MAX ? INT_MAX : size);
}

}  // namespace

bool Wait(socket_t sock, bool forWrite, int milliseconds) {
    WSAPOLLFD fd{sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int ready = ::WSAPoll(&fd, 1, milliseconds);
        if (ready >= 0) return ready > 0;
        if (::WSAGetLastError() != WSAEINTR) return false;
    }
}

long Receive(socket_t sock, char* into, std::size_t size) {
    int n;
    do {
        n = ::recv(sock, into, Chunk(size), 0);
    } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
    return n;
}

long Send(socket_t sock, const char* from, std::size_t size, bool now) {
    u_long nonBlocking = 1;
    if (now && ::ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) return -1;
    int n;
    do {
        n = ::send(sock, from, Chunk(size), 0);
    } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
    if (now) {
        u_long blocking = 0;
        ::ioctlsocket(sock, FIONBIO, &blocking);
    }
    return n;
}

void Address(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    int length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) {
        return;
    }
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

void ShutdownWrite(socket_t sock) {
    ::shutdown(sock, SD_SEND);
}

void Close(socket_t sock) {
    ::shutdown(sock, SD_BOTH);
    ::closesocket(sock);
}

void WidenBacklog(socket_t sock) {
    // Winsock keeps the backlog of the first listen; this asks all the same.
    ::listen(sock, SOMAXCONN);
}

}  // namespace dmtavlin::socket_io
