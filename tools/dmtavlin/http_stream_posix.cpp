// The socket calls of BoundedStream (http_stream.h) on POSIX: poll, recv and
// send without SIGPIPE.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "http_stream.h"

namespace dmtavlin::socket_io {

bool Wait(socket_t sock, bool forWrite, int milliseconds) {
    pollfd fd{sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int ready = poll(&fd, 1, milliseconds);
        // 0 means the time ran out. A hangup or a socket error also counts as ready, and the
        // receive or send that follows then reports it.
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

long Receive(socket_t sock, char* into, std::size_t size) {
    ssize_t n;
    do {
        // The socket may be a blocking one, so callers wait for it to be readable first.
        n = recv(sock, into, size, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long Send(socket_t sock, const char* from, std::size_t size, bool now) {
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which by
        // default ends the process. MSG_DONTWAIT holds for this call alone; with a full buffer the
        // send fails at once.
        n = send(sock, from, size, MSG_NOSIGNAL | (now ? MSG_DONTWAIT : 0));
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

void Address(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(sock, raw, &length) : getsockname(sock, raw, &length)) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid a name lookup, which could block the serving thread.
    if (getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

void ShutdownWrite(socket_t sock) {
    // The receiving side stays open, so BoundedStream::Close can still drain it.
    shutdown(sock, SHUT_WR);
}

void Close(socket_t sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

void WidenBacklog(socket_t sock) {
    // Listening again on a listening socket sets its backlog anew.
    listen(sock, SOMAXCONN);
}

}  // namespace dmtavlin::socket_io
