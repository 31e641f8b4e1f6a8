// The module behind http.h: cpp-httplib's server, with the tool's requests
// and answers copied in and out of its own. Built as libdmtavlin_http.so and
// linked to cpp-httplib (with OpenSSL, zlib and brotli, as Debian builds it),
// so that only `dmtavlin serve` loads them.
#include <httplib.h>

#include <memory>
#include <utility>

#include "http.h"

namespace dmtavlin {
namespace {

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

class HttplibServer final : public HttpServer {
public:
    HttplibServer(const HttpSettings& settings, HttpRoutes routes) : routes_(std::move(routes)) {
        const int threads = settings.threads;
        // httplib calls this factory when listening starts, after the constructor has returned, so
        // the count is captured by value; the server deletes the pool.
        server_.new_task_queue = [threads] {
            return new httplib::ThreadPool(static_cast<std::size_t>(threads));
        };
        server_.set_payload_max_length(settings.maxPayload);
        server_.set_keep_alive_timeout(settings.keepAliveSeconds);
        server_.set_tcp_nodelay(settings.tcpNoDelay);
        // Runs on the pool's threads, as the routes do, so the callbacks may be called
        // concurrently.
        server_.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                HttpResponse answer;
                const bool answered = routes_.guard(FromHttplib(request), answer);
                // Copied even when the guard answers false, so headers it set stay on the response
                // that the route then fills.
                ToHttplib(answer, response);
                return answered ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
            });
        const auto api = [this](const httplib::Request& request, httplib::Response& response) {
            HttpResponse answer;
            routes_.api(FromHttplib(request), answer);
            ToHttplib(answer, response);
        };
        // httplib takes the first pattern that matches, so this must precede ".*": GET /api/x fits
        // both, while /api without the slash goes to the asset route.
        server_.Get("/api/.*", api);
        server_.Post("/api/.*", api);
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            HttpResponse answer;
            routes_.asset(FromHttplib(request), answer);
            ToHttplib(answer, response);
        });
    }

    int BindToAnyPort(const std::string& host) override { return server_.bind_to_any_port(host); }
    bool BindToPort(const std::string& host, int port) override {
        return server_.bind_to_port(host, port);
    }
    bool ListenAfterBind() override { return server_.listen_after_bind(); }
    void Stop() override { server_.stop(); }

private:
    // Declared before server_ and so destroyed after it, since the server's handlers reach these
    // callbacks through this.
    HttpRoutes routes_;
    httplib::Server server_;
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
