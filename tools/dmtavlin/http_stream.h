// The connection under the web server's module (http_httplib.cpp): the
// socket as cpp-httplib reads and writes it, with bounds on what one request
// may send, enforced on the bytes as they arrive, before any of them is kept.
//
// cpp-httplib alone reads a request line or a header line until its line end
// however long it is, and a chunked body whole: these bounds stop a peer
// that sends more than a request may hold. A request whose head (request
// line and headers) passes HttpLimits::headBytes is answered 414 or 431, one
// whose body passes the limit its request was given is answered 413, and a
// head that takes longer than HttpLimits::headSeconds in all to arrive, or
// stalls for readSeconds, is answered 408; each time the connection is then
// closed, and nothing more is read.
//
// Thread-safety: a stream belongs to the thread that serves its connection.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace dmtavlin {

// The few socket calls the stream makes, one file per platform
// (http_stream_posix.cpp, http_stream_windows.cpp).
namespace socket_io {
// Waits at most `milliseconds` until `sock` can be read (or, with
// `forWrite`, written); an interrupted wait goes on.
bool Wait(socket_t sock, bool forWrite, int milliseconds);
// One receive: the bytes read, 0 at the end of the stream, negative on an
// error. An interrupted call is made again.
long Receive(socket_t sock, char* into, std::size_t size);
// One send, which never raises a signal: the bytes sent, or negative on an
// error. With `now` it never waits for room in the socket's buffer.
long Send(socket_t sock, const char* from, std::size_t size, bool now);
// The numeric address and port of the peer (or of this end); left as they
// are when the system cannot tell.
void Address(socket_t sock, bool peer, std::string& ip, int& port);
// Ends the sending side; the peer reads the end of the stream.
void ShutdownWrite(socket_t sock);
// Ends both sides and closes the socket.
void Close(socket_t sock);
// Lets the listening `sock` keep as many connections waiting to be accepted
// as the system allows (a burst beyond the backlog is dropped and retried
// by the peers only a second or more later).
void WidenBacklog(socket_t sock);
}  // namespace socket_io

struct HttpLimits {
    std::size_t headBytes = 16u << 10;
    int headSeconds = 10;
    int readSeconds = 5;  // for each read and write, as cpp-httplib's own
    int writeSeconds = 5;
};

class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(socket_t sock, const HttpLimits& limits);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

    // Waits up to `idleSeconds` for the next request to begin, giving up
    // early once `stopping` answers true; false when none came.
    bool WaitForRequest(int idleSeconds, const std::function<bool()>& stopping);
    // The next bytes read begin a request: its head, then a body of at most
    // `bodyLimit` bytes on the wire (chunk framing included).
    void StartRequest(std::size_t bodyLimit);
    // The most bytes the body of the current request may take.
    void SetBodyLimit(std::size_t bodyLimit) { bodyLimit_ = bodyLimit; }
    // Answers the request with `status` and a line of text, now, and reads
    // nothing more; what cpp-httplib then writes is dropped.
    void Refuse(int status, const char* reason, const char* text);
    // True once a bound refused the request; the connection must close.
    bool refused() const { return refused_; }
    // Closes the connection. With `drain` it first reads and drops, for a
    // moment, what the peer is still sending, so that the peer reads the
    // answer to a request refused before its body rather than a reset.
    void Close(bool drain);

private:
    // Reads more of the socket into the buffer; false on a timeout, the end
    // of the stream or an error.
    bool Fill();
    // Counts `n` buffered bytes against the bounds; answers how many of
    // them may be handed on (the head's end stops a count), or 0 after a
    // refusal.
    std::size_t Admit(std::size_t n);

    socket_t sock_;
    HttpLimits limits_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;

    bool inHead_ = true;
    std::size_t headBytes_ = 0;
    bool sawRequestLine_ = false;
    bool lineEmpty_ = true;
    std::chrono::steady_clock::time_point headDeadline_;
    std::size_t bodyBytes_ = 0;
    std::size_t bodyLimit_ = 0;
    bool refused_ = false;
};

}  // namespace dmtavlin
