// The HTTP side of `dmtavlin serve` (the server itself: http.h): where it listens, the
// access checks every request passes, the embedded page, and the hand-over
// of each /api/ request to the one thread that calls the library.
//
// Access: the URL printed at start carries a random token; opening it sets a
// cookie (HttpOnly, SameSite=Strict) and every later request must bring it.
// The Host header must name this port on an address or "localhost", which
// defeats DNS rebinding (a foreign name resolving to our address). A POST
// must also come from the page's own origin and carry the page's CSRF token
// in a header, which another site cannot read.
//
// The active company file is process-wide state without a lock, so the
// library is called from one thread only: the HTTP threads queue each
// request for the thread that runs RunServe, and wait for its answer.
#include "serve.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "DBMgr/companystore.h"
#include "Util/platform.h"
#include "cli.h"
#include "http.h"
#include "serve_api.h"
#include "serve_platform.h"
#include "terminal.h"
#include "web_assets.h"

namespace dmtavlin {

namespace {

constexpr std::size_t kTokenBytes = 32;
// A body may hold an uploaded file up to kMaxUploadBytes; any other request
// carries a small JSON object at most.
constexpr std::size_t kMaxUploadBytes = 64u << 20;
constexpr std::size_t kMaxRequestBytes = 1u << 20;
constexpr int kHttpThreads = 8;
// Served at once, or waiting for one of the threads: a browser opens six to
// a host.
constexpr int kMaxConnections = 32;

constexpr const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

constexpr const char kForbidden[] =
    "403 Forbidden: open the URL that 'dmtavlin serve' printed, with its token.\n";

// What the URL with the token answers, besides the cookie.
constexpr const char kEntryPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>dmtavlin</title></head>"
    "<body><p><a href=\"/\">Open the page</a></p></body></html>\n";

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return diff == 0;
}

struct ListenAddress {
    std::string host;     // what the socket binds
    int port = 0;         // 0: a free port
    std::string urlHost;  // how the printed URL names the host
    bool loopback = true;
};

// ADDRESS:PORT, [IPV6]:PORT, localhost:PORT or :PORT (loopback).
ListenAddress ParseListen(const std::string& text) {
    const auto bad = [&text](const std::string& why) {
        return UsageError("serve --listen '" + text + "': " + why +
                          " (give ADDRESS:PORT, e.g. 127.0.0.1:8080 or [::1]:0)");
    };
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw bad("an IPv6 address in brackets must be followed by :PORT");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) throw bad("no port");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) throw bad("put an IPv6 address in brackets");
    }
    ListenAddress address;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
        std::stoi(port) > 65535) {
        throw bad("the port must be a number from 0 to 65535");
    }
    address.port = std::stoi(port);
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    if (!ParseIpAddress(host, address.loopback)) {
        throw bad("'" + host + "' is not an IP address");
    }
    address.host = host;
    const bool v6 = host.find(':') != std::string::npos;
    // A wildcard listens on loopback too; the URL names that.
    if (host == "0.0.0.0") {
        address.urlHost = "127.0.0.1";
    } else if (host == "::") {
        address.urlHost = "[::1]";
    } else {
        address.urlHost = v6 ? "[" + host + "]" : host;
    }
    return address;
}

// A Host header names this server when it is "localhost" or an IP address,
// with our port. Any other name may be a foreign domain that an attacker
// made resolve to us (DNS rebinding), so it is refused.
bool HostAllowed(const std::string& header, int port) {
    const std::size_t colon = header.rfind(':');
    if (colon == std::string::npos || header.substr(colon + 1) != std::to_string(port)) {
        return false;
    }
    std::string host = header.substr(0, colon);
    if (host == "localhost") return true;
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    bool loopback = false;
    // An IPv6 address needs its brackets, an IPv4 address must have none.
    return ParseIpAddress(host, loopback) && bracketed == (host.find(':') != std::string::npos);
}

// The value of cookie `name` in a Cookie header, empty when it is not there.
std::string CookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string_view pair(header.data() + at, end - at);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return std::string(pair.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return {};
}

// Hands jobs from the HTTP threads to the thread that calls Run. That
// thread also looks whether the company file changed (`look`): before and
// after each job, and every kLookInterval while idle; it counts each change
// it sees, so that a page may wait for the next one (a long poll) without
// tying up the thread.
class WorkQueue {
public:
    static constexpr std::chrono::milliseconds kLookInterval{250};

    // `look` answers whether the file changed since it last looked, or
    // throws when it cannot tell; `afterRead` says that only a job that
    // reads ran since (what the reads themselves may have moved is not a
    // change).
    void SetLook(std::function<bool(bool afterRead)> look) { look_ = std::move(look); }

    // Waits until the count of changes passes `seen` (answering the count),
    // `timeout` passes, or the queue stops; throws the look's failure.
    std::int64_t WaitForChange(std::int64_t seen, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout,
                          [&] { return stopped_ || changes_ != seen || !lookFailure_.empty(); });
        if (!lookFailure_.empty()) throw Failure(lookFailure_);
        return changes_;
    }

    // Runs `job` on the Run thread and waits for it; answers false, without
    // running it, once the queue has stopped.
    bool Call(const std::function<void()>& job, bool reads) {
        Item item{&job, reads, {}};
        std::future<bool> done = item.done.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return false;
            items_.push_back(&item);
        }
        ready_.notify_one();
        return done.get();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        auto lastLook = std::chrono::steady_clock::now();
        for (;;) {
            ready_.wait_for(lock, kLookInterval, [this] { return stopped_ || !items_.empty(); });
            if (stopped_) break;
            const bool idle = items_.empty();
            if (!idle || std::chrono::steady_clock::now() - lastLook >= kLookInterval) {
                lock.unlock();
                Look(false);
                lastLook = std::chrono::steady_clock::now();
                lock.lock();
            }
            if (idle) continue;
            Item* item = items_.front();
            items_.pop_front();
            lock.unlock();
            (*item->job)();
            Look(item->reads);
            item->done.set_value(true);
            lock.lock();
        }
        for (Item* item : items_) item->done.set_value(false);
        items_.clear();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_all();
        changed_.notify_all();
    }

private:
    struct Item {
        const std::function<void()>* job;
        bool reads;
        std::promise<bool> done;
    };

    void Look(bool afterRead) {
        if (!look_) return;
        std::string failure;
        bool changed = false;
        try {
            changed = look_(afterRead);
        } catch (const std::exception& e) {
            failure =
                std::string("the page cannot follow the changes of the company file: ") + e.what();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (changed) ++changes_;
            lookFailure_ = failure;
        }
        if (changed || !failure.empty()) changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable changed_;
    std::deque<Item*> items_;
    bool stopped_ = false;
    std::function<bool(bool)> look_;
    std::int64_t changes_ = 0;
    std::string lookFailure_;
};

// A whole number parameter from 0 to 10^17; `fallback` when absent or not one.
std::int64_t Count(const HttpRequest& request, const char* name, std::int64_t fallback) {
    const std::string given = request.Param(name);
    if (given.empty() || given.size() > 17 ||
        given.find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    return std::stoll(given);
}

// The page's long poll, /api/changes?seen=N: answers the count of changes
// once it passes N, or after kLongPoll (or wait=SECONDS, if shorter) with it
// unchanged.
void AnswerChanges(WorkQueue& queue, const HttpRequest& request, HttpResponse& response) {
    constexpr std::int64_t kLongPoll = 20;
    response.status = 200;
    const std::int64_t seen = Count(request, "seen", -1);
    const auto wait = std::chrono::seconds(std::min(Count(request, "wait", kLongPoll), kLongPoll));
    try {
        const std::int64_t changes =
            queue.WaitForChange(seen, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        response.SetContent("{\"ok\":true,\"changes\":" + std::to_string(changes) + "}",
                            "application/json; charset=utf-8");
    } catch (const std::exception& e) {
        response.status = 500;
        nlohmann::ordered_json answer = {{"ok", false},
                                         {"error", {{"code", nullptr}, {"message", e.what()}}}};
        response.SetContent(
            answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            "application/json; charset=utf-8");
    }
}

void Refuse(HttpResponse& response, int status, const std::string& text) {
    response.status = status;
    response.SetContent(text, "text/plain; charset=utf-8");
}

// The checks every request passes before it is routed.
class AccessGuard {
public:
    AccessGuard(std::string token, std::string csrf, int port)
        : token_(std::move(token)),
          csrf_(std::move(csrf)),
          port_(port),
          cookie_("dmtavlin_" + std::to_string(port)) {}

    // True when the request is answered here (refused, or the entry page).
    bool Check(const HttpRequest& request, HttpResponse& response) const {
        response.SetHeader("Content-Security-Policy", kSecurityPolicy);
        response.SetHeader("X-Content-Type-Options", "nosniff");
        response.SetHeader("X-Frame-Options", "DENY");
        response.SetHeader("Referrer-Policy", "no-referrer");
        response.SetHeader("Cross-Origin-Opener-Policy", "same-origin");
        response.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
        response.SetHeader("Cache-Control", "no-store");

        const std::string host = request.Header("Host");
        if (!HostAllowed(host, port_)) {
            Refuse(response, 403, "403 Forbidden: this server answers only to its own address.\n");
            return true;
        }
        if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
            Refuse(response, 405, "405 Method Not Allowed\n");
            return true;
        }
        if (request.method == "GET" && request.path == "/" && request.HasParam("token")) {
            if (!SameSecret(request.Param("token"), token_)) {
                Refuse(response, 403, kForbidden);
                return true;
            }
            // The cookie carries the token from now on. The name holds the
            // port: browsers share cookies across the ports of a host. The
            // page moves on to / by itself rather than by a redirect: a
            // strict cookie goes with a navigation that this page starts,
            // but not with a redirect of one that another page (or a file)
            // started, and the token leaves the address bar either way.
            response.SetHeader("Set-Cookie",
                               cookie_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
            response.SetContent(kEntryPage, "text/html; charset=utf-8");
            return true;
        }
        if (!SameSecret(CookieValue(request.Header("Cookie"), cookie_), token_)) {
            Refuse(response, 403, kForbidden);
            return true;
        }
        if (request.method == "POST") {
            if (request.Header("Origin") != "http://" + host) {
                Refuse(response, 403, "403 Forbidden: a change must come from this page.\n");
                return true;
            }
            if (!SameSecret(request.Header("X-CSRF-Token"), csrf_)) {
                Refuse(response, 403,
                       "403 Forbidden: the page's CSRF token is missing or wrong.\n");
                return true;
            }
        }
        return false;
    }

private:
    std::string token_;
    std::string csrf_;
    int port_;
    std::string cookie_;
};

// A command line shows to every user of the machine, so the browser is
// given a file in the private folder that leads on to the URL.
void OpenInBrowser(const std::string& scratch, const std::string& url) {
    const std::string entry = Util::platform::JoinPath(scratch, "open.html");
    const std::string page =
        "<!DOCTYPE html>\n<meta http-equiv=\"refresh\" content=\"0; url=" + url +
        "\">\n<title>dmtavlin</title>\n";
    std::string why;
    if (!Util::platform::WriteOutputFile(entry, page, &why) || !OpenBrowser(entry, why)) {
        PrintWarning(why + "; open the URL yourself");
    }
}

// The routes of the server: every request passes `*guard` (set once the
// port is known), /api/ goes to `api` on the thread that runs `queue`.
HttpRoutes MakeRoutes(const AccessGuard* const& guard, WorkQueue& queue, WebApi& api) {
    HttpRoutes routes;
    routes.guard = [&guard](const HttpRequest& request, HttpResponse& response) {
        return guard->Check(request, response);
    };
    routes.bodyLimit = [](const HttpRequest& request) {
        return WebApi::TakesUpload(request) ? kMaxUploadBytes : kMaxRequestBytes;
    };
    routes.api = [&queue, &api](const HttpRequest& request, HttpResponse& response) {
        if (request.path == "/api/changes" && request.method == "GET") {
            AnswerChanges(queue, request, response);
            return;
        }
        if (!queue.Call([&] { api.Handle(request, response); }, request.method != "POST")) {
            Refuse(response, 503, "503 Service Unavailable: the server is stopping.\n");
        }
    };
    routes.asset = [](const HttpRequest& request, HttpResponse& response) {
        const WebAsset* asset = FindWebAsset(request.path);
        if (asset == nullptr) {
            Refuse(response, 404, "404 Not Found\n");
            return;
        }
        response.SetContent(std::string(asset->body), std::string(asset->contentType));
    };
    return routes;
}

// Listens, and runs the queued /api/ requests on this thread, until a stop
// signal comes or the server stops; answers whether a signal stopped it.
bool ServeUntilStopped(HttpServer& server, WorkQueue& queue) {
    std::atomic<bool> finished{false};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> listening{true};
    std::thread http([&] {
        server.ListenAfterBind();
        listening = false;
        queue.Stop();
    });
    std::thread signals([&] {
        while (!finished) {
            if (WaitForStopSignal(200)) {
                interrupted = true;
                break;
            }
        }
        queue.Stop();
    });
    queue.Run();
    finished = true;
    // A stop that comes before the server has started listening does
    // nothing, so it is repeated until the listening thread has returned.
    while (listening) {
        server.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    http.join();
    signals.join();
    return interrupted;
}

// Lets the queue look for changes through a connection of its own, as
// `watch` does; without one the page says why it cannot follow them.
//
// The data version of a company file moves only with another connection's
// commits; a server's moves with any write on the server: the temporary
// tables each of the page's own reads opens with, the server's statistics,
// another database's writes. Counted as changes, those would refresh the
// page over and over. So once the version moves, the history's newest
// change decides while the history is on; with it off, a move counts
// unless only the page's own reads ran since.
void FollowChanges(const GlobalOptions& options, WorkQueue& queue) {
    std::shared_ptr<DBMgr::store::VersionWatch> watch;
    std::string why;
    {
        std::unique_ptr<DBMgr::store::VersionWatch> opened;
        const Util::Status status = DBMgr::store::VersionWatch::Open(options.location, &opened);
        if (status.Failed()) {
            why = DBMgr::store::FailureText(status);
        } else {
            watch = std::move(opened);
        }
    }
    if (!watch) {
        PrintWarning("the page will not follow other processes' changes: " + why);
        queue.SetLook([why](bool) -> bool { throw Failure(why); });
        return;
    }
    struct Seen {
        std::optional<std::int64_t> version;
        std::optional<std::int64_t> latest;
    };
    auto seen = std::make_shared<Seen>();
    const auto check = [](const Util::Status& status) {
        if (status.Failed()) throw Failure(DBMgr::store::FailureText(status));
    };
    queue.SetLook([watch, seen, check](bool afterRead) {
        std::int64_t version = 0;
        check(watch->Version(&version));
        if (seen->version == version) return false;
        std::optional<std::int64_t> latest;
        check(watch->LatestChange(&latest));
        const bool first = !seen->version.has_value();
        const bool changed =
            !first && (latest && seen->latest ? *latest != *seen->latest
                                              : latest != seen->latest || !afterRead);
        *seen = {version, latest};
        return changed;
    });
}

}  // namespace

void RunServe(const GlobalOptions& options, Diagnostics& diagnostics, const ServeOptions& serve) {
    const ListenAddress address = ParseListen(serve.listen);
    // Fail now, not on the page, when the company file cannot be opened.
    { Session check(options, diagnostics, Access::kReadOnly); }

    const std::string token = Hex(RandomBytes(kTokenBytes));
    const std::string csrf = Hex(RandomBytes(kTokenBytes));
    const std::string scratch = MakePrivateFolder();
    struct RemoveFolder {
        const std::string& path;
        ~RemoveFolder() { Util::platform::RemoveTree(path); }
    } removeScratch{scratch};

    // Before any thread starts, so that only the waiting thread sees Ctrl-C.
    BlockStopSignals();

    WorkQueue queue;
    FollowChanges(options, queue);
    WebApi api(options, diagnostics, csrf);
    // The guard needs the port, known only once bound.
    const AccessGuard* guard = nullptr;
    HttpSettings settings;
    settings.threads = kHttpThreads;
    settings.maxConnections = kMaxConnections;
    // A browser's head is a few hundred bytes, with cookies that other
    // servers on this host may have set (cookies ignore the port).
    settings.maxHeadBytes = 16u << 10;
    settings.keepAliveSeconds = 1;
    // An answer goes out in more than one write; with Nagle's algorithm the
    // later ones wait for the client's delayed ACK on a kept-alive
    // connection (about 30 ms an answer here).
    settings.tcpNoDelay = true;
    const std::unique_ptr<HttpServer> server =
        MakeHttpServer(settings, MakeRoutes(guard, queue, api));
    const int port = address.port == 0
                         ? server->BindToAnyPort(address.host)
                         : (server->BindToPort(address.host, address.port) ? address.port : -1);
    if (port <= 0) {
        throw Failure("cannot listen on " + serve.listen +
                      " (the port is in use, or the address is not one of this machine's)");
    }
    const AccessGuard accessGuard(token, csrf, port);
    guard = &accessGuard;

    const std::string base = "http://" + address.urlHost + ":" + std::to_string(port) + "/";
    const std::string url = base + "?token=" + token;
    WriteStdout(url + "\n");
    std::fflush(stdout);
    if (!address.loopback) {
        PrintWarning("listening on " + address.host +
                     ", which is not a loopback address: anyone who can reach it and learns the "
                     "URL can change this company file, and the connection is not encrypted");
    }
    PrintNote("serving " + options.shown + " at " + base + " (open the URL above; Ctrl-C stops)");
    if (serve.open) OpenInBrowser(scratch, url);

    const bool interrupted = ServeUntilStopped(*server, queue);
    if (!interrupted) throw Failure("the web server stopped on its own");
    PrintNote("stopped");
}

}  // namespace dmtavlin
