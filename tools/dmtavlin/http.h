// The HTTP server under `dmtavlin serve`, as the tool sees it: a request, an
// answer and a server that routes them, in the tool's own types. The server
// itself (cpp-httplib, and the TLS and compression libraries it is built
// with) lives in a module of its own, http_httplib.cpp, which RunServe loads
// (http_loader.cpp), so that no other command pays for loading it.
//
// Both sides come from one build and pass these C++ types across; the
// version tells a module of another build.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dmtavlin {

inline constexpr int kHttpModuleVersion = 2;

// Header names compare without regard to case.
struct CaseBlindLess {
    bool operator()(std::string_view a, std::string_view b) const {
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            const unsigned char x = Lower(a[i]);
            const unsigned char y = Lower(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
    static unsigned char Lower(char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a')
                                    : static_cast<unsigned char>(c);
    }
};

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::string body;
    std::multimap<std::string, std::string, CaseBlindLess> headers;
    std::multimap<std::string, std::string> params;  // the query's and a form's

    // The first value of a header or parameter; empty when there is none.
    std::string Header(const std::string& name) const { return First(headers, name); }
    bool HasParam(const std::string& name) const { return params.count(name) != 0; }
    std::string Param(const std::string& name) const { return First(params, name); }

private:
    template <typename Map>
    static std::string First(const Map& map, const std::string& name) {
        const auto at = map.find(name);
        return at == map.end() ? std::string() : at->second;
    }
};

struct HttpResponse {
    int status = -1;                                           // the server's own when not set
    std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
    bool hasContent = false;
    std::string content;
    std::string contentType;

    void SetHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    void SetContent(std::string body, std::string type) {
        hasContent = true;
        content = std::move(body);
        contentType = std::move(type);
    }
};

// Bounds on what a peer may send, enforced on the bytes as they arrive: a
// request whose head (request line and headers) passes maxHeadBytes, or
// takes longer than headSeconds to arrive, or whose body passes its limit
// (HttpRoutes::bodyLimit) on the wire, chunk framing included, is refused
// (414, 431, 408, 413) and its connection closed without reading more. So
// is a body in a Content-Encoding, which would grow past its limit when
// decoded (415). Past maxConnections connections open at once, a new one is
// answered 503 and closed at once.
struct HttpSettings {
    int threads = 8;
    int maxConnections = 32;
    std::size_t maxHeadBytes = 16u << 10;
    int headSeconds = 10;
    int keepAliveSeconds = 1;
    bool tcpNoDelay = true;
};

// Every request passes `guard` first, once its head is read and before any
// of its body is, which answers true when it has answered the request itself;
// a connection is closed after such an answer of status 400 or more, and
// after the server's own refusals. Then its body is read, at most
// bodyLimit(request) bytes. Then GET and POST under /api/ go to `api`, every
// other GET (and HEAD) to `asset`; anything else is answered 404 by the
// server.
struct HttpRoutes {
    std::function<bool(const HttpRequest&, HttpResponse&)> guard;
    std::function<std::size_t(const HttpRequest&)> bodyLimit;
    std::function<void(const HttpRequest&, HttpResponse&)> api;
    std::function<void(const HttpRequest&, HttpResponse&)> asset;
};

class HttpServer {
public:
    virtual ~HttpServer() = default;
    // The port taken, or -1.
    virtual int BindToAnyPort(const std::string& host) = 0;
    virtual bool BindToPort(const std::string& host, int port) = 0;
    // Serves until Stop; answers false when listening failed.
    virtual bool ListenAfterBind() = 0;
    // Ends the listen; does nothing before the listen has started (the
    // caller repeats it until ListenAfterBind returns) or once it has ended.
    virtual void Stop() = 0;
};

// Loads the server module (once) and makes a server; throws a failure with
// the reason when the module cannot be loaded.
std::unique_ptr<HttpServer> MakeHttpServer(const HttpSettings& settings, HttpRoutes routes);

}  // namespace dmtavlin

// The one symbol the module exports: a new server, owned by the caller.
#define DMTAVLIN_HTTP_MODULE_ENTRY "dmtavlin_http_server"
extern "C" {
using DmtavlinHttpModuleEntry = dmtavlin::HttpServer* (*)(int version,
                                                          const dmtavlin::HttpSettings* settings,
                                                          dmtavlin::HttpRoutes* routes);
}
