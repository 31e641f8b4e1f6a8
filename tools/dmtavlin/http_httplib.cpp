// The module behind http.h: cpp-httplib's server, with the tool's requests
// and answers copied in and out of its own. Built as libdmtavlin_http.so and
// linked to cpp-httplib (with OpenSSL, zlib and brotli, as Debian builds it),
// so that only `dmtavlin serve` loads them.
//
// cpp-httplib reads each connection through a BoundedStream
// (http_stream.h), which bounds what a request may send; the connections
// open at once are bounded by the task queue that hands them to threads.
#include <httplib.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <utility>

#include "http.h"
#include "http_stream.h"

namespace dmtavlin {
namespace {

// The connection served on this thread, for the handlers cpp-httplib calls
// while it reads and answers a request of it.
struct Connection {
    BoundedStream* stream;
    bool close = false;   // it answered a refusal: close it after the answer
    bool routed = false;  // the current request reached the tool's handlers
};
thread_local Connection* t_connection = nullptr;
// Set on the accepting thread while it turns away a connection.
thread_local bool t_overloaded = false;

// cpp-httplib's thread pool, with the connections it holds (served or
// waiting for a thread) bounded: one past the bound is refused at once, on
// the accepting thread, instead of waiting with its socket open.
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(int threads, int maxConnections)
        : pool_(static_cast<std::size_t>(threads)), max_(maxConnections) {}

    void enqueue(std::function<void()> fn) override {
        if (open_.fetch_add(1) >= max_) {
            open_.fetch_sub(1);
            t_overloaded = true;
            fn();
            t_overloaded = false;
            return;
        }
        pool_.enqueue([this, fn = std::move(fn)] {
            fn();
            open_.fetch_sub(1);
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::atomic<int> open_{0};
    const int max_;
};

// cpp-httplib's server reading each connection through a BoundedStream; the
// loop over a connection's requests is cpp-httplib's own but for the stream.
class BoundedServer final : public httplib::Server {
public:
    explicit BoundedServer(const HttpLimits& limits) : limits_(limits) {}

    // Stops a server that listens and has not been stopped yet, and does
    // nothing otherwise: cpp-httplib's stop() may come once a listen (it
    // asserts that the listening socket is still open), and a stop before
    // the listen starts is lost, so the caller repeats it.
    void StopIfListening() {
        if (is_running() && svr_sock_ != INVALID_SOCKET) stop();
    }
    // cpp-httplib listens with a backlog of 5.
    void WidenBacklog() {
        if (svr_sock_ != INVALID_SOCKET) socket_io::WidenBacklog(svr_sock_);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        BoundedStream stream(sock, limits_);
        if (t_overloaded) {
            stream.Refuse(503, "Service Unavailable", "too many connections are open");
            stream.Close(false);
            return false;
        }
        Connection connection{&stream};
        t_connection = &connection;
        bool ok = false;
        const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
        for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
            if (!stream.WaitForRequest(static_cast<int>(keep_alive_timeout_sec_), stopping)) break;
            stream.StartRequest(0);  // the guard gives the request its limit
            connection.routed = false;
            bool closed = false;
            ok = process_request(stream, count == 1, closed, nullptr);
            if (!ok || closed || connection.close || stream.refused()) break;
        }
        t_connection = nullptr;
        stream.Close(connection.close || stream.refused());
        return ok;
    }

    HttpLimits limits_;
};

// Copies the request into the tool's own type, so the callbacks never touch httplib's objects.
// Both maps are multimaps, so repeated headers and parameters survive the copy.
HttpRequest FromHttplib(const httplib::Request& in) {
    HttpRequest out;
    out.method = in.method;
    out.path = in.path;
    out.body = in.body;
    for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
    for (const auto& [name, value] : in.params) out.params.emplace(name, value);
    return out;
}

void ToHttplib(const HttpResponse& in, httplib::Response& out) {
    // -1 leaves the status to httplib.
    if (in.status != -1) out.status = in.status;
    for (const auto& [name, value] : in.headers) out.set_header(name, value);
    // The flag, not the length, decides: an empty body that was set still brings its content type
    // along.
    if (in.hasContent) out.set_content(in.content, in.contentType);
}

void RefuseBody(HttpResponse& answer, int status, const std::string& text) {
    answer.status = status;
    answer.SetContent(std::to_string(status) + " " + text + "\n", "text/plain; charset=utf-8");
}

// Gives the request's body its limit, or refuses it before it is read:
// one whose length is declared past the limit, or one encoded (decoding
// would grow it past the bytes counted on the wire).
bool CheckBody(const HttpRequest& request, std::size_t limit, HttpResponse& answer) {
    const std::string encoding = request.Header("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
        RefuseBody(answer, 415, "Unsupported Media Type: a body must not be encoded");
        return true;
    }
    const std::string length = request.Header("Content-Length");
    if (!length.empty()) {
        std::size_t declared = 0;
        const char* end = length.data() + length.size();
        const auto [ptr, ec] = std::from_chars(length.data(), end, declared);
        if (ec != std::errc() || ptr != end) {
            RefuseBody(answer, 400, "Bad Request: the Content-Length is not a number");
            return true;
        }
        if (declared > limit) {
            RefuseBody(answer, 413, "Payload Too Large: the body is larger than this server takes");
            return true;
        }
    }
    if (t_connection != nullptr) t_connection->stream->SetBodyLimit(limit);
    return false;
}

class HttplibServer final : public HttpServer {
public:
    HttplibServer(const HttpSettings& settings, HttpRoutes routes)
        : routes_(std::move(routes)),
          server_(HttpLimits{settings.maxHeadBytes, settings.headSeconds}) {
        const int threads = settings.threads;
        const int maxConnections = settings.maxConnections;
        server_.new_task_queue = [threads, maxConnections] {
            return new BoundedPool(threads, maxConnections);
        };
        server_.set_keep_alive_timeout(settings.keepAliveSeconds);
        server_.set_tcp_nodelay(settings.tcpNoDelay);
        server_.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                return Admit(request, response) ? httplib::Server::HandlerResponse::Handled
                                                : httplib::Server::HandlerResponse::Unhandled;
            });
        // A client that waits for "100 Continue" before it sends its body
        // hears the refusal instead.
        server_.set_expect_100_continue_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                httplib::Response answer;
                if (!Admit(request, answer) || answer.status < 400) return 100;
                response = answer;
                return response.status;
            });
        // cpp-httplib's own refusals (a malformed request line, a broken
        // chunk) leave the connection in an unknown state: it is closed.
        server_.set_logger([](const httplib::Request&, const httplib::Response& response) {
            if (t_connection != nullptr && !t_connection->routed && response.status >= 400) {
                t_connection->close = true;
            }
        });
        const auto api = [this](const httplib::Request& request, httplib::Response& response) {
            Route(routes_.api, request, response);
        };
        server_.Get("/api/.*", api);
        server_.Post("/api/.*", api);
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Route(routes_.asset, request, response);
        });
    }

    int BindToAnyPort(const std::string& host) override {
        const int port = server_.bind_to_any_port(host);
        server_.WidenBacklog();
        return port;
    }
    bool BindToPort(const std::string& host, int port) override {
        const bool bound = server_.bind_to_port(host, port);
        if (bound) server_.WidenBacklog();
        return bound;
    }
    bool ListenAfterBind() override { return server_.listen_after_bind(); }
    void Stop() override { server_.StopIfListening(); }

private:
    // The guard and the body's limit, after the head and before the body;
    // true when the request is answered here. A refusal closes the
    // connection, so that nothing the peer still sends is read.
    bool Admit(const httplib::Request& request, httplib::Response& response) {
        const HttpRequest mine = FromHttplib(request);
        HttpResponse answer;
        const bool answered =
            routes_.guard(mine, answer) || CheckBody(mine, routes_.bodyLimit(mine), answer);
        if (answered && answer.status >= 400) {
            answer.SetHeader("Connection", "close");
            if (t_connection != nullptr) t_connection->close = true;
        }
        ToHttplib(answer, response);
        return answered;
    }

    static void Route(const std::function<void(const HttpRequest&, HttpResponse&)>& handler,
                      const httplib::Request& request, httplib::Response& response) {
        if (t_connection != nullptr) t_connection->routed = true;
        HttpResponse answer;
        handler(FromHttplib(request), answer);
        ToHttplib(answer, response);
    }

    HttpRoutes routes_;
    BoundedServer server_;
};

}  // namespace
}  // namespace dmtavlin

extern "C" __attribute__((visibility("default"))) dmtavlin::HttpServer* dmtavlin_http_server(
    int version, const dmtavlin::HttpSettings* settings, dmtavlin::HttpRoutes* routes) {
    // Checked before either pointer is read, as another build may lay out these types differently;
    // routes is then left unmoved.
    if (version != dmtavlin::kHttpModuleVersion) return nullptr;
    return new dmtavlin::HttplibServer(*settings, std::move(*routes));
}
