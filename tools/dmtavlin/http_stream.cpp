// BoundedStream (http_stream.h): the bounds on a request, over the socket
// calls of socket_io (http_stream_posix.cpp, http_stream_windows.cpp).
#include "http_stream.h"

#include <algorithm>
#include <cstring>

namespace dmtavlin {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The stream never closes the socket by itself: it has no destructor for that, so its owner must
// call Close once on every path.
BoundedStream::BoundedStream(socket_t sock, const HttpLimits& limits)
    : sock_(sock), limits_(limits) {}

bool BoundedStream::is_readable() const {
    // Bytes already taken into buffer_ no longer show on the socket, so a wait there alone could
    // time out with data at hand.
    return begin_ < end_ || socket_io::Wait(sock_, false, limits_.readSeconds * 1000);
}

bool BoundedStream::is_writable() const {
    return socket_io::Wait(sock_, true, limits_.writeSeconds * 1000);
}

bool BoundedStream::Fill() {
    int wait = limits_.readSeconds * 1000;
    if (inHead_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline_ - Clock::now());
        // While the head arrives, a wait ends at whichever limit comes first. With 5 seconds a
        // read and 10 for the head, a wait begun at 7 seconds lasts 3; past the deadline it is 0
        // and only polls.
        wait = static_cast<int>(std::clamp<long long>(left.count(), 0, wait));
    }
    if (!socket_io::Wait(sock_, false, wait)) {
        // A peer that has sent no byte of this head gets no answer, just a failed read.
        if (inHead_ && headBytes_ > 0) {
            Refuse(408, "Request Timeout", "the request's head came too slowly");
        }
        return false;
    }
    const long n = socket_io::Receive(sock_, buffer_, sizeof buffer_);
    if (n <= 0) return false;
    // This overwrites the buffer from its start, so Fill may be called only once begin_ has
    // reached end_, as read does.
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
}

std::size_t BoundedStream::Admit(std::size_t n) {
    if (!inHead_) {
        bodyBytes_ += n;
        // A body of exactly bodyLimit_ bytes passes. With a limit of 10, 8 bytes and then 3 make
        // 11, and none of those 3 is handed on.
        if (bodyBytes_ > bodyLimit_) {
            Refuse(413, "Payload Too Large", "the request's body is larger than this server takes");
            return 0;
        }
        return n;
    }
    // The head ends at its first empty line; bytes after it are the body's.
    std::size_t i = 0;
    while (i < n && inHead_) {
        const char c = buffer_[begin_ + i++];
        if (c == '\n') {
            // In "GET / HTTP/1.1\r\n\r\n" the first line end only marks the request line as seen;
            // the second finds the line still empty and ends the head. '\r' is skipped, so bare
            // "\n" line ends work too.
            if (lineEmpty_ && sawRequestLine_) inHead_ = false;
            sawRequestLine_ = true;
            lineEmpty_ = true;
        } else if (c != '\r') {
            lineEmpty_ = false;
        }
    }
    headBytes_ += i;
    if (headBytes_ > limits_.headBytes) {
        if (sawRequestLine_) {
            Refuse(431, "Request Header Fields Too Large", "the request's headers are too long");
        } else {
            Refuse(414, "URI Too Long", "the request line is too long");
        }
        return 0;
    }
    // Of 100 bytes whose first 60 finish the head, only 60 are handed on; the other 40 stay
    // buffered and count as body at the next read.
    return i;
}

ssize_t BoundedStream::read(char* ptr, std::size_t size) {
    if (refused_) return -1;
    if (begin_ == end_ && !Fill()) return -1;
    const std::size_t n = Admit(std::min(size, end_ - begin_));
    // A refusal must come out as an error, since a result of 0 would look like an ordinary end of
    // the stream.
    if (n == 0) return -1;
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t BoundedStream::write(const char* ptr, std::size_t size) {
    // After a refusal cpp-httplib may still answer the request it could not
    // read; the refusal has answered it already.
    if (refused_) return static_cast<ssize_t>(size);
    std::size_t done = 0;
    while (done < size) {
        // The wait starts afresh for each piece, so writeSeconds bounds a stall and not the whole
        // write.
        if (!is_writable()) return -1;
        const long n = socket_io::Send(sock_, ptr + done, size - done, false);
        if (n <= 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

void BoundedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    socket_io::Address(sock_, true, ip, port);
}

void BoundedStream::get_local_ip_and_port(std::string& ip, int& port) const {
    socket_io::Address(sock_, false, ip, port);
}

bool BoundedStream::WaitForRequest(int idleSeconds, const std::function<bool()>& stopping) {
    // A peer may send its next request along with the last one; those bytes are in the buffer
    // already and the socket would not report them.
    if (begin_ < end_) return true;
    const auto deadline = Clock::now() + std::chrono::seconds(idleSeconds);
    while (Clock::now() < deadline) {
        if (stopping()) return false;
        // Short waits let `stopping` be asked about ten times a second, so an idle connection does
        // not hold up a shutdown.
        if (socket_io::Wait(sock_, false, 100)) return true;
    }
    return false;
}

// The buffer is left alone, as it may already hold the start of this request. refused_ is not
// cleared either: a refusal is final for the connection.
void BoundedStream::StartRequest(std::size_t bodyLimit) {
    inHead_ = true;
    headBytes_ = 0;
    sawRequestLine_ = false;
    lineEmpty_ = true;
    headDeadline_ = Clock::now() + std::chrono::seconds(limits_.headSeconds);
    bodyBytes_ = 0;
    bodyLimit_ = bodyLimit;
}

void BoundedStream::Refuse(int status, const char* reason, const char* text) {
    const std::string body = std::to_string(status) + " " + reason + ": " + text + ".\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: text/plain; charset=utf-8"
                               "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Small enough for the socket's buffer: never waits on the peer.
    [[maybe_unused]] const long sent = socket_io::Send(sock_, answer.data(), answer.size(), true);
    // Set whether or not the send worked: from here read fails and write drops its bytes.
    refused_ = true;
}

void BoundedStream::Close(bool drain) {
    socket_io::ShutdownWrite(sock_);
    // A close with unread bytes resets the connection, and the peer may then
    // lose the answer unread: what has come already is read first, and with
    // `drain` what comes within a bounded time too.
    constexpr std::size_t kDrainBytes = 1u << 20;
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    std::size_t drained = 0;
    // Without `drain` the wait is 0 and the loop stops when nothing more is there. With it, a gap
    // of 50 ms, 200 ms in all or 1 MiB ends the loop, so a peer that keeps sending cannot hold the
    // thread.
    while (drained < kDrainBytes && (!drain || Clock::now() < deadline) &&
           socket_io::Wait(sock_, false, drain ? 50 : 0)) {
        const long n = socket_io::Receive(sock_, buffer_, sizeof buffer_);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    socket_io::Close(sock_);
}

}  // namespace dmtavlin
