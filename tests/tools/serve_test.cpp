// `dmtavlin serve` over real HTTP: the tool runs as a child process on a
// real company file (a schema of the test server on the PostgreSQL pass),
// and the tests talk to it with an HTTP client as a browser would, then
// check what was stored with the tool's own commands.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "Util/platform.h"
#include "serve_process.h"
#include "tool_fixture.h"

namespace dmtest {
namespace {

using Json = nlohmann::json;

// Markup whose failing image load would run script if a page inserted it as HTML. The tests
// compare it character for character, so it has to come back unescaped and unshortened.
constexpr const char kHostile[] = "<img src=x onerror=alert(1)>";

// A running `dmtavlin serve`, interrupted as Ctrl+C would at the end.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::pair<std::string, std::string>>& env,
                  std::vector<std::string> args)
        : child_(env, args), firstLine_(child_.FirstLine(60)) {
        static const std::regex kUrl(R"(^http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64})\n$)");
        std::smatch match;
        if (std::regex_match(firstLine_, match, kUrl)) {
            port_ = std::stoi(match[1].str());
            token_ = match[2].str();
        }
    }

    // Interrupts the server as Ctrl-C would; answers its exit status.
    int Stop() {
        const int exit = child_.Interrupt();
        child_.ReadErr(err);
        return exit;
    }

    // What the server wrote on standard error so far.
    const std::string& Err() {
        child_.ReadErr(err);
        return err;
    }

    const std::string& firstLine() const { return firstLine_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }

    // Public because tests read it directly after Stop(), when the pipe behind Err() is already
    // closed.
    std::string err;

private:
    ChildTool child_;
    std::string firstLine_;
    // Stays 0 until a valid URL line was read, which makes it the tests' sign of a successful
    // start.
    int port_ = 0;
    std::string token_;
};

// Runs a server and the command-line tool against the same database. A test typically changes
// something over HTTP and looks at it with a separate tool run, or the other way round, so an
// answer the server merely claims is not enough to pass.
class ServeTest : public ToolTest {
protected:
    ServeTest() { db_ = FreshLocation(dir_, "company.db"); }
    ~ServeTest() override {
        // Members are destroyed only after this body, so without the reset the server would still
        // have the database open while it is dropped.
        server_.reset();
        DropLocation(db_);
    }

    // Makes the company file, seeds it, and starts the server on it.
    void Start(std::vector<std::string> extra = {}) {
        Init();
        // Tests count on this seed: three definitions holding four values, one for the footer, one
        // for bob's theme and two for the list. A further entry changes the numbers expected from
        // /api/info and /api/prefs.
        Ok({"set", "invoice.footer", "Thank you"});
        Ok({"set", "--for", "bob", "report.theme", "dark"});
        Ok({"set-list", "print.queues", "front", "back"});
        std::vector<std::string> args{"serve"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_.emplace(
            std::vector<std::pair<std::string, std::string>>{{"DMTAVLIN_DB", db_},
                                                             {"DMTAVLIN_USER", "alice"}},
            args);
        ASSERT_GT(server_->port(), 0)
            << "first line: " << server_->firstLine() << "\nstderr: " << server_->Err();
        client_.emplace("127.0.0.1", server_->port());
        // A generous limit, so that a slow machine does not show up as a missing answer.
        client_->set_read_timeout(60, 0);
        const auto session = Get("/api/session");
        ASSERT_TRUE(session);
        ASSERT_EQ(session->status, 200);
        // The session request needs only the cookie, so it can be sent before csrf_ is known.
        // Changing() is of use only after this line.
        csrf_ = Json::parse(session->body).at("csrf").get<std::string>();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    std::string Cookie() const {
        return "dmtavlin_" + std::to_string(server_->port()) + "=" + server_->token();
    }
    httplib::Headers Authorised() const { return {{"Cookie", Cookie()}}; }
    // What a changing request has to carry: the cookie, the page's own origin and the CSRF token.
    // Leaving out or altering any one of them gets the request refused.
    httplib::Headers Changing() const {
        return {{"Cookie", Cookie()}, {"Origin", "http://" + Host()}, {"X-CSRF-Token", csrf_}};
    }

    // Sends the cookie along. Tests that need a request without it call client_ directly.
    httplib::Result Get(const std::string& path) { return client_->Get(path, Authorised()); }

    // A JSON request that must succeed; answers the reply.
    Json GetJson(const std::string& path) {
        const auto r = Get(path);
        if (!r) {
            ADD_FAILURE() << "no answer to " << path;
            // A null value, on which a following at() throws, so the test ends there instead of
            // comparing against nothing.
            return {};
        }
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return Json::parse(r->body);
    }

    // Hands back the raw result, for requests that are expected to be refused; PostJson also
    // demands status 200.
    httplib::Result Post(const std::string& path, const Json& body) {
        return client_->Post(path, Changing(), body.dump(), "application/json");
    }

    Json PostJson(const std::string& path, const Json& body) {
        const auto r = Post(path, body);
        if (!r) {
            ADD_FAILURE() << "no answer to " << path;
            return {};
        }
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return Json::parse(r->body);
    }

    std::optional<ServerProcess> server_;
    std::optional<httplib::Client> client_;
    std::string csrf_;
};

// Collects six bits per character and emits a byte whenever eight are present. For "wyg=" the
// digits are 48, 50 and 32: after the second, 12 bits give 0xC3 and leave 4; after the third, 10
// bits give 0x28 and leave 2, which are dropped. The text must use the standard alphabet without
// line breaks.
std::string FromBase64(const std::string& text) {
    static const std::string kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned n = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // Bits already written out stay in n and are shifted off the top in time. That is well
        // defined for an unsigned type, and the mask with 255 below hides them until then.
        n = n << 6 | static_cast<unsigned>(kDigits.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((n >> bits) & 255);
        }
    }
    return out;
}

// A connection that speaks raw bytes, for requests no HTTP client would
// send. What the server answers is read on a thread of its own from the
// start, so that an answer sent before the server closes is kept even when
// the close resets the connection.
class RawConnection {
public:
    explicit RawConnection(int port) : sock_(test_socket::Connect(port)) {
        if (sock_ == INVALID_SOCKET) return;
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const long n = test_socket::Receive(sock_, buffer, sizeof buffer);
                std::lock_guard<std::mutex> lock(mutex_);
                if (n <= 0) {
                    closed_ = true;
                    break;
                }
                answer_.append(buffer, static_cast<std::size_t>(n));
            }
            changed_.notify_all();
        });
    }
    ~RawConnection() {
        if (sock_ == INVALID_SOCKET) return;
        test_socket::Shutdown(sock_);
        reader_.join();
        test_socket::Close(sock_);
    }

    // Sends `bytes`; false once the server no longer takes them.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const long n = test_socket::Send(sock_, bytes);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits up to `seconds` for the server to close the connection; answers
    // what it sent meanwhile, and whether it closed.
    std::pair<std::string, bool> Answer(int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return closed_; });
        return {answer_, closed_};
    }

    std::size_t sent = 0;

private:
    socket_t sock_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string answer_;
    bool closed_ = false;
};

TEST_F(ServeTest, TheTokenOpensThePageAndNothingElseDoes) {
    Start();
    // Without the cookie nothing is served, not even the page's files.
    for (const char* path :
         {"/", "/index.html", "/app.js", "/favicon.svg", "/api/info", "/api/session",
          "/api/value?name=invoice.footer", "/api/export", "/api/browse?q=thank&in=value",
          "/api/tree", "/api/changes", "/api/history?name=invoice.footer"}) {
        SCOPED_TRACE(path);
        const auto bare = client_->Get(path);
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->status, 403);
        EXPECT_EQ(bare->body.find("Thank you"), std::string::npos);
        const auto wrong =
            client_->Get(path, {{"Cookie", "dmtavlin_" + std::to_string(server_->port()) + "=" +
                                               std::string(64, '0')}});
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 403);
    }
    const auto badToken = client_->Get("/?token=" + std::string(64, 'a'));
    ASSERT_TRUE(badToken);
    EXPECT_EQ(badToken->status, 403);
    EXPECT_FALSE(badToken->has_header("Set-Cookie"));

    // The URL sets the cookie and sends the browser on without the token.
    const auto opened = client_->Get("/?token=" + server_->token());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200);
    EXPECT_EQ(opened->get_header_value("Set-Cookie"),
              Cookie() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(opened->body.find("<meta http-equiv=\"refresh\" content=\"0; url=/\">"),
              std::string::npos)
        << opened->body;
    EXPECT_EQ(opened->body.find(server_->token()), std::string::npos);

    const auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
    for (const char* path : {"/app.js", "/style.css", "/favicon.svg", "/favicon.ico"}) {
        const auto asset = Get(path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, 200) << path;
    }
    const auto missing = Get("/nothing-here");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(ServeTest, EveryAnswerCarriesTheSecurityHeaders) {
    Start();
    for (const char* path : {"/", "/app.js", "/api/info", "/nothing-here"}) {
        SCOPED_TRACE(path);
        // Refusals and the 404 are checked like the successes: four paths, each with and without
        // the cookie, make eight answers.
        for (const bool authorised : {true, false}) {
            const auto r = authorised ? Get(path) : client_->Get(path);
            ASSERT_TRUE(r);
            const std::string policy = r->get_header_value("Content-Security-Policy");
            EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
            EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
            // Rules out 'unsafe-inline' and 'unsafe-eval'. The next check rules out any source
            // written with an http or https address.
            EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
            EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
            EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        }
    }
    // The page holds no script of its own that the policy would have to allow.
    const std::string page = Get("/")->body;
    // The lookahead finds a script tag with no src before its closing bracket: "<script>" matches
    // and fails the test, the tag that loads /app.js does not.
    EXPECT_FALSE(Matches(page, "<script(?![^>]*\\ssrc=)")) << page;
    // Finds event handler attributes such as onclick=, which count as inline script too.
    EXPECT_FALSE(Matches(page, "\\son[a-z]+=")) << page;
    // Finds links to other hosts, with a scheme or starting with "//". A path such as "/app.js"
    // has a single slash and passes.
    EXPECT_FALSE(Matches(page, "(src|href)=\"(https?:)?//")) << page;
}

TEST_F(ServeTest, TheHostHeaderMustNameThisServer) {
    Start();
    const std::string port = std::to_string(server_->port());
    // The cookie is valid in every case, so the Host header alone decides. Host and port must both
    // match in full: a mere prefix comparison would let "127.0.0.1.evil.example" through, and a
    // missing port or the next one is refused as well.
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"[::1]:" + port, 200},
        {"evil.example:" + port, 403},  // a name rebound to our address
        {"127.0.0.1.evil.example:" + port, 403},
        {"127.0.0.1:" + std::to_string(server_->port() + 1), 403},
        {"127.0.0.1", 403},
        {"[127.0.0.1]:" + port, 403},
        {"::1:" + port, 403},
        {"", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        httplib::Headers headers = Authorised();
        // Takes the place of the Host header that the client would write itself; the connection
        // still goes to 127.0.0.1.
        headers.emplace("Host", c.host);
        const auto r = client_->Get("/api/info", headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
    }
}

TEST_F(ServeTest, AChangeNeedsThePagesOriginAndCsrfToken) {
    Start();
    const std::string origin = "http://" + Host();
    // The same body is used for every refused request and for the accepted one at the end, so only
    // the headers can make the difference.
    const std::string body = Json{{"name", "invoice.footer"}, {"value", "changed"}}.dump();
    // Each case spoils a single part of what Changing() sends. The access token in place of the
    // CSRF token shows that the two are not interchangeable, although both are at hand.
    const struct {
        const char* what;
        httplib::Headers headers;
    } refused[] = {
        {"no CSRF token", {{"Cookie", Cookie()}, {"Origin", origin}}},
        {"a wrong CSRF token",
         {{"Cookie", Cookie()}, {"Origin", origin}, {"X-CSRF-Token", std::string(64, '1')}}},
        {"the access token as CSRF token",
         {{"Cookie", Cookie()}, {"Origin", origin}, {"X-CSRF-Token", server_->token()}}},
        {"no Origin", {{"Cookie", Cookie()}, {"X-CSRF-Token", csrf_}}},
        {"a foreign Origin",
         {{"Cookie", Cookie()}, {"Origin", "http://evil.example"}, {"X-CSRF-Token", csrf_}}},
        {"a null Origin", {{"Cookie", Cookie()}, {"Origin", "null"}, {"X-CSRF-Token", csrf_}}},
        {"another port's Origin",
         {{"Cookie", Cookie()},
          {"Origin", "http://127.0.0.1:" + std::to_string(server_->port() + 1)},
          {"X-CSRF-Token", csrf_}}},
        {"no cookie", {{"Origin", origin}, {"X-CSRF-Token", csrf_}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto r = client_->Post("/api/value", c.headers, body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << r->body;
        // Asked after each refusal: a 403 that had stored the value all the same would be caught
        // here.
        EXPECT_EQ(Ok({"get", "invoice.footer"}), "Thank you\n");
    }
    // A changing request is never a GET.
    const auto viaGet = client_->Get("/api/purge?user=bob", Changing());
    ASSERT_TRUE(viaGet);
    EXPECT_EQ(viaGet->status, 404);
    EXPECT_EQ(Ok({"get", "--for", "bob", "report.theme"}), "dark\n");

    const auto accepted = client_->Post("/api/value", Changing(), body, "application/json");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    EXPECT_EQ(Ok({"get", "invoice.footer"}), "changed\n");
}

TEST_F(ServeTest, EndpointsReadAndWriteWhatTheCommandLineSees) {
    Start();
    // info
    Json info = GetJson("/api/info").at("info");
    EXPECT_EQ(info.at("definitions"), 3);
    EXPECT_EQ(info.at("values"), 4);
    EXPECT_EQ(info.at("user"), "alice");
    EXPECT_EQ(info.at("engine"), OnPostgres() ? "postgresql" : "sqlite");

    // single values, company-wide and a named user's
    EXPECT_EQ(GetJson("/api/value?name=invoice.footer").at("value"), "Thank you");
    EXPECT_EQ(GetJson("/api/value?name=report.theme&user=bob").at("value"), "dark");
    PostJson("/api/value", {{"name", "report.theme"}, {"user", "Carol"}, {"value", "light"}});
    EXPECT_EQ(Ok({"get", "--for", "carol", "report.theme"}), "light\n");
    // "-" is a value here, not standard input.
    PostJson("/api/value", {{"name", "dash"}, {"value", "-"}});
    EXPECT_EQ(Ok({"get", "dash"}), "-\n");
    const Json trimmed = PostJson("/api/value", {{"name", "spaced"}, {"value", "a  "}});
    ASSERT_EQ(trimmed.at("messages").size(), 1u);
    EXPECT_EQ(trimmed.at("messages")[0].at("kind"), "warning");
    // typed values and a default, as get and set take them
    PostJson("/api/value", {{"name", "count"}, {"value", "007"}, {"type", "int"}});
    EXPECT_EQ(Ok({"get", "count"}), "7\n");
    EXPECT_EQ(GetJson("/api/value?name=count&type=int").at("value"), "7");
    EXPECT_EQ(GetJson("/api/value?name=never.stored&default=none").at("value"), "none");

    // lists, company-wide and a user's
    EXPECT_EQ(GetJson("/api/list?name=print.queues").at("values"), Json({"front", "back"}));
    PostJson("/api/list", {{"name", "print.queues"}, {"values", {"front", "", "side", "front"}}});
    EXPECT_EQ(Ok({"get-list", "-z", "print.queues"}), std::string("front\0\0side\0front\0", 18));
    PostJson("/api/list", {{"name", "colours"}, {"user", "bob"}, {"values", {"red", "blue"}}});
    EXPECT_EQ(Ok({"get-list", "--user", "colours"}, {}, "bob"), "red\nblue\n");
    EXPECT_EQ(GetJson("/api/list?name=colours&user=bob").at("values"), Json({"red", "blue"}));
    PostJson("/api/list", {{"name", "colours"}, {"user", "bob"}, {"values", Json::array()}});
    EXPECT_EQ(Ok({"get-list", "--user", "colours"}, {}, "bob"), "");

    // sticky settings of a named user
    PostJson("/api/sticky", {{"user", "bob"},
                             {"first", "aging"},
                             {"second", "summary"},
                             {"number", 3},
                             {"value", "Y"}});
    EXPECT_EQ(Ok({"sticky-get", "--bool", "aging", "summary", "3"}, {}, "bob"), "yes\n");
    EXPECT_EQ(GetJson("/api/sticky?user=bob&first=aging&second=summary&number=3").at("value"), "Y");
    EXPECT_EQ(GetJson("/api/sticky?user=bob&first=aging&second=detail&number=1").at("value"), "");

    // purge
    const Json purged = PostJson("/api/purge", {{"user", "bob"}});
    EXPECT_EQ(purged.at("messages"), Json::array());
    EXPECT_EQ(Run({"get", "--for", "bob", "report.theme"}).exit, 1);
    EXPECT_EQ(Ok({"get", "--for", "carol", "report.theme"}), "light\n");
    const Json again = PostJson("/api/purge", {{"user", "bob"}});
    ASSERT_EQ(again.at("messages").size(), 1u);
    EXPECT_TRUE(Matches(again.at("messages")[0].at("text"), "nothing to purge"));

    // revert of the purge; a second time its rows changed since (409)
    const Json newest = Json::parse(Ok({"history", "--json", "--limit", "1"}));
    const Json purge = {{"change", newest.at(0).at("change")}};
    PostJson("/api/revert", purge);
    EXPECT_EQ(Ok({"get", "--for", "bob", "report.theme"}), "dark\n");
    EXPECT_EQ(Ok({"sticky-get", "--bool", "aging", "summary", "3"}, {}, "bob"), "yes\n");
    const auto twice = Post("/api/revert", purge);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 409);
    EXPECT_EQ(Json::parse(twice->body).at("error").at("kind"), "conflict");
    PostJson("/api/purge", {{"user", "bob"}});

    // export, then import of the file: the same as the command line's
    const Json exported = GetJson("/api/export?format=csv");
    EXPECT_EQ(exported.at("filename"), "export.csv");
    const std::string csv = FromBase64(exported.at("content_base64"));
    EXPECT_EQ(csv, Ok({"export"}));
    const std::string file = "preference_id,preference_name,preference_value\n,IMPORTED.ONE,1\n";
    const auto dry = client_->Post("/api/import?name=x.csv&dry_run=1", Changing(), file,
                                   "application/octet-stream");
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->status, 200) << dry->body;
    EXPECT_TRUE(Matches(dry->body, "dry run")) << dry->body;
    EXPECT_EQ(Run({"get", "imported.one"}).exit, 1);
    const auto real =
        client_->Post("/api/import?name=x.csv", Changing(), file, "application/octet-stream");
    ASSERT_TRUE(real);
    EXPECT_EQ(real->status, 200) << real->body;
    EXPECT_EQ(Ok({"get", "imported.one"}), "1\n");
    const auto json = client_->Post("/api/import?name=x.json", Changing(),
                                    R"([{"preference_id":-1,"preference_name":"imported.two",)"
                                    R"("preference_value":"2"}])",
                                    "application/octet-stream");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200) << json->body;
    EXPECT_EQ(Ok({"get", "imported.two"}), "2\n");
}

// Each write the page makes at a named user's level is recorded at that
// level with the server's signed-in user as its writer.
TEST_F(ServeTest, WritesForAUserNameTheServersUserAsWriter) {
    Start();
    Ok({"set-list", "--user", "cols", "x", "y"}, {}, "bob");
    Ok({"set", "--user", "tabs.one", "1"}, {}, "bob");
    Ok({"set", "--user", "tabs.two", "2"}, {}, "bob");
    struct Case {
        const char* path;
        Json body;
    };
    const Case cases[] = {
        {"/api/value", {{"name", "footer"}, {"user", "Bob"}, {"value", "v"}}},
        {"/api/list", {{"name", "queues"}, {"user", "Bob"}, {"values", {"a", "b"}}}},
        {"/api/unset", {{"name", "cols"}, {"user", "Bob"}}},
        {"/api/unset-matching", {{"pattern", "tabs.*"}, {"user", "Bob"}, {"confirm", true}}},
        {"/api/sticky",
         {{"user", "Bob"},
          {"first", "aging"},
          {"second", "summary"},
          {"number", 3},
          {"value", "Y"}}},
        {"/api/purge", {{"user", "Bob"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Json newest = Json::parse(Ok({"history", "--json", "--limit", "1"}));
        const std::int64_t before = newest.at(0).at("change").get<std::int64_t>();
        PostJson(c.path, c.body);
        std::size_t recorded = 0;
        for (const Json& e : Json::parse(Ok({"history", "--json"}))) {
            if (e.at("change").get<std::int64_t>() <= before) continue;
            ++recorded;
            EXPECT_EQ(e.at("user"), "alice") << e;
            EXPECT_EQ(e.at("level_user"), "bob") << e;
        }
        EXPECT_GT(recorded, 0u) << "nothing recorded";
    }
    EXPECT_EQ(Ok({"list", "--for", "bob"}), "");
}

TEST_F(ServeTest, AHostileValueComesBackAsData) {
    Start();
    Ok({"set", "hostile", kHostile});
    const auto r = Get("/api/value?name=hostile");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    // The value stays as it is inside the JSON. The content type and nosniff, checked just before,
    // keep a browser from showing the answer as HTML.
    EXPECT_EQ(Json::parse(r->body).at("value"), kHostile);

    // And the way in: stored by the page, read by the command line.
    PostJson("/api/list", {{"name", "hostile.list"}, {"values", {kHostile, "</script>"}}});
    EXPECT_EQ(Ok({"get-list", "hostile.list"}), std::string(kHostile) + "\n</script>\n");
}

TEST_F(ServeTest, BytesThatAreNotUtf8TravelAsBase64) {
    Start();
    const std::string bytes = "\xff\xfe line\nnext \x01";
    const std::string encoded = "//4gbGluZQpuZXh0IAE=";
    if (!CarriesAnyBytes(db_)) {
        // A UTF8 server database refuses them: the page hears why.
        const auto refused =
            Post("/api/value", {{"name", "raw"}, {"value", {{"base64", encoded}}}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 422) << refused->body;
        EXPECT_EQ(Run({"get", "raw"}).exit, 1);
        return;
    }
    PostJson("/api/value", {{"name", "raw"}, {"value", {{"base64", encoded}}}});
    EXPECT_EQ(Ok({"get", "raw"}), bytes + "\n");
    EXPECT_EQ(GetJson("/api/value?name=raw").at("value"), Json({{"base64", encoded}}));
    // Stored by the command line where its arguments carry any bytes (not on
    // Windows, whose command lines are UTF-16), else by the page.
    if (ArgumentsCarryAnyBytes()) {
        Ok({"set-list", "raw.list", "ok", "\xc3\x28"});
    } else {
        PostJson("/api/list", {{"name", "raw.list"}, {"values", {"ok", {{"base64", "wyg="}}}}});
    }
    EXPECT_EQ(GetJson("/api/list?name=raw.list").at("values"),
              Json({Json("ok"), Json({{"base64", "wyg="}})}));
}

TEST_F(ServeTest, FailuresCarryTheLibrarysCodeAndMessage) {
    Start();
    const struct {
        const char* what;
        std::function<httplib::Result()> send;
        int status;
        Json code;
        const char* message;
    } cases[] = {
        {"a value never stored", [&] { return Get("/api/value?name=never.stored"); }, 422, -6018,
         "^error -6018: No Rows were returned from the query\\. \\('NEVER\\.STORED' holds no "
         "value at the company level\\)$"},
        {"a list read as one value", [&] { return Get("/api/value?name=print.queues"); }, 422,
         -6218,
         "^error -6218: .*\\('PRINT\\.QUEUES' holds 2 values at the company level: use "
         "get-list / set-list, or unset it first\\)$"},
        {"a stored text not of the type",
         [&] { return Get("/api/value?name=invoice.footer&type=int"); }, 422, nullptr,
         "^error: 'INVOICE\\.FOOTER' holds 'Thank you' at the company level, which is not of "
         "type int "},
        {"a value not of the type",
         [&] {
             return Post("/api/value", {{"name", "n"}, {"value", "x"}, {"type", "int"}});
         },
         400, nullptr, "^VALUE 'x' is not of type int: "},
        {"a type that is none", [&] { return Get("/api/value?name=n&type=float"); }, 400, nullptr,
         "^the type must be bool, int or text, not 'float'$"},
        {"a value too long",
         [&] {
             return Post("/api/value", {{"name", "long"}, {"value", std::string(32000, 'x')}});
         },
         422, -6015, "^error -6015: "},
        {"a NUL byte",
         [&] {
             return Post("/api/value", {{"name", "nul"}, {"value", {{"base64", "YQBi"}}}});
         },
         422, nullptr, "NUL byte"},
        {"no name", [&] { return Get("/api/value"); }, 400, nullptr, "'name' is missing"},
        {"a blank user",
         [&] {
             return Post("/api/purge", {{"user", "  "}});
         },
         400, nullptr, "empty once stored"},
        {"a body that is not JSON",
         [&] { return client_->Post("/api/value", Changing(), "{oops", "application/json"); }, 400,
         nullptr, "not valid JSON"},
        {"a value of the wrong type",
         [&] {
             return Post("/api/value", {{"name", "n"}, {"value", 5}});
         },
         400, nullptr, "must be a string"},
        {"an import that does not parse",
         [&] {
             return client_->Post("/api/import?name=x.csv", Changing(), "wrong,header\n1,2\n",
                                  "application/octet-stream");
         },
         422, nullptr, "header"},
        {"an unknown request", [&] { return Get("/api/nothing"); }, 404, nullptr, "no such"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = c.send();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        const Json answer = Json::parse(r->body);
        EXPECT_EQ(answer.at("ok"), false);
        EXPECT_EQ(answer.at("error").at("code"), c.code) << r->body;
        EXPECT_TRUE(Matches(answer.at("error").at("message"), c.message)) << r->body;
    }
    EXPECT_EQ(Run({"get", "long"}).exit, 1);
    EXPECT_EQ(Run({"get", "nul"}).exit, 1);
}

TEST_F(ServeTest, TheWholeStoreIsListedWithItsLevels) {
    Start();
    // Bytes that are not UTF-8 where the database keeps them.
    const bool anyBytes = CarriesAnyBytes(db_);
    if (ArgumentsCarryAnyBytes() || !anyBytes) {
        Ok({"set", "--for", "carol", "report.theme", anyBytes ? "\xff light" : "light"});
    } else {  // the page stores what the command line cannot carry (Windows)
        PostJson(
            "/api/value",
            {{"name", "report.theme"}, {"user", "carol"}, {"value", {{"base64", "/yBsaWdodA=="}}}});
    }
    Ok({"set", "report.theme", "plain"});
    Ok({"--as", "bob", "sticky-set", "aging", "summary", "3", "Y"});
    Ok({"set", "gone", "x"});
    Ok({"unset", "gone"});  // leaves a definition without values

    const Json prefs = GetJson("/api/prefs").at("prefs");
    Json byName;
    for (const Json& pref : prefs) byName[pref.at("name").get<std::string>()] = pref.at("levels");
    EXPECT_EQ(byName.at("INVOICE.FOOTER"), Json::parse(R"([{"user":null,"values":1}])"));
    EXPECT_EQ(byName.at("PRINT.QUEUES"), Json::parse(R"([{"user":null,"values":2}])"));
    EXPECT_EQ(byName.at("REPORT.THEME"),
              Json::parse(R"([{"user":null,"values":1},{"user":"bob","values":1},)"
                          R"({"user":"carol","values":1}])"));
    EXPECT_EQ(byName.at("GONE"), Json::array());
    EXPECT_EQ(prefs.size(), 5u) << prefs;

    // One preference at every level, its values exact; the name is case-blind.
    const Json shown = GetJson("/api/pref?name=report.theme");
    ASSERT_EQ(shown.at("definitions").size(), 1u);
    EXPECT_EQ(
        shown.at("definitions")[0].at("levels"),
        Json::parse(R"([{"user":null,"values":["plain"]},{"user":"bob","values":["dark"]},)"
                    R"({"user":"carol","values":[)" +
                    std::string(anyBytes ? R"({"base64":"/yBsaWdodA=="})" : R"("light")") + "]}]"));
    EXPECT_EQ(GetJson("/api/pref?name=never.stored").at("definitions"), Json::array());

    EXPECT_EQ(GetJson("/api/users").at("users"),
              Json::parse(R"([{"user":"bob","values":2},{"user":"carol","values":1}])"));
    EXPECT_EQ(GetJson("/api/sticky-list?user=Bob").at("settings"),
              Json::parse(R"([{"name":"REPORTS.STICKY.AGING.SUMMARY.3","value":"Y"}])"));
    EXPECT_EQ(GetJson("/api/sticky-list?user=carol").at("settings"), Json::array());
    // A list rewritten keeps the order the library reads it in (the level's
    // own rows, by the level's index, however the table keeps them).
    Ok({"set-list", "print.queues", "c", "b", "a"});
    Ok({"set", "--for", "bob", "print.queues", "x"});
    Ok({"set-list", "print.queues", "a", "c", "b", "d"});
    EXPECT_EQ(GetJson("/api/pref?name=print.queues").at("definitions")[0].at("levels"),
              Json::parse(R"([{"user":null,"values":["a","c","b","d"]},)"
                          R"({"user":"bob","values":["x"]}])"));
    EXPECT_EQ(Ok({"get-list", "print.queues"}), "a\nc\nb\nd\n");
}

// The names of a /api/browse answer, in order.
std::vector<std::string> NamesOf(const Json& answer) {
    std::vector<std::string> names;
    for (const Json& pref : answer.at("prefs")) names.push_back(pref.at("name").get<std::string>());
    return names;
}

// The listing of a large store comes a page at a time, answered by the
// server for a search by name, value or user name and a prefix of names;
// the characters a pattern of the database would take are plain text.
TEST_F(ServeTest, TheListingIsAPageOfTheNamesASearchMatches) {
    Start();
    Ok({"set", "a.b.one", "Hello World"});
    Ok({"set", "a.b.two", "100%_done!"});
    Ok({"set", "a.bc", "x"});
    Ok({"set", "--for", "Zoe", "a.b.one", "mine"});
    Ok({"set", "off%.x", "y"});
    Ok({"set", "gone", "x"});
    Ok({"unset", "gone"});  // a definition without values is listed too
    using Names = std::vector<std::string>;
    const Names all = {"A.B.ONE",        "A.B.TWO", "A.BC",         "GONE",
                       "INVOICE.FOOTER", "OFF%.X",  "PRINT.QUEUES", "REPORT.THEME"};
    struct Case {
        const char* query;
        Names names;
        int total;
    };
    const Case cases[] = {
        {"", all, 8},
        {"q=world&in=value", {"A.B.ONE"}, 1},
        {"q=WORLD&in=value", {"A.B.ONE"}, 1},
        {"q=%25_&in=value", {"A.B.TWO"}, 1},
        {"q=0%25&in=value", {"A.B.TWO"}, 1},
        {"q=!&in=value", {"A.B.TWO"}, 1},
        {"q=_&in=name", {}, 0},
        {"q=%25&in=name", {"OFF%.X"}, 1},
        {"q=zo&in=user", {"A.B.ONE"}, 1},
        {"q=BOB&in=user", {"REPORT.THEME"}, 1},
        {"q=b.&in=name", {"A.B.ONE", "A.B.TWO"}, 2},
        {"prefix=A.B.", {"A.B.ONE", "A.B.TWO"}, 2},
        {"prefix=A.B.&q=two", {"A.B.TWO"}, 1},
        {"prefix=OFF%25.", {"OFF%.X"}, 1},
        {"offset=2&limit=3", {"A.BC", "GONE", "INVOICE.FOOTER"}, 8},
        {"offset=7&limit=3", {"REPORT.THEME"}, 8},
        {"offset=9", {}, 8},
        {"limit=0", {}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Json answer = GetJson(std::string("/api/browse?") + c.query);
        EXPECT_EQ(NamesOf(answer), c.names);
        EXPECT_EQ(answer.at("total"), c.total);
    }
    // The levels come with each name, as the whole listing gives them.
    EXPECT_EQ(GetJson("/api/browse?prefix=A.B.&limit=1").at("prefs")[0].at("levels"),
              Json::parse(R"([{"user":null,"values":1},{"user":"zoe","values":1}])"));
    // The value rows of the matches, counted by the database.
    EXPECT_EQ(GetJson("/api/browse?limit=0&count_values=1").at("values"), 9);
    EXPECT_EQ(GetJson("/api/browse?limit=0&count_values=1&prefix=A.B.").at("values"), 3);
    EXPECT_EQ(GetJson("/api/browse?limit=0&count_values=1&q=zoe&in=user").at("values"), 2);
    // A jump by type-ahead: how many names sort before the letters typed.
    EXPECT_EQ(GetJson("/api/browse?limit=0&seek=gp").at("before"), 4);
    EXPECT_EQ(GetJson("/api/browse?limit=0&seek=a").at("before"), 0);
    EXPECT_EQ(GetJson("/api/browse?limit=0&seek=zz").at("before"), 8);
    for (const char* bad : {"in=values&q=x", "offset=-1", "limit=many"}) {
        const auto r = Get(std::string("/api/browse?") + bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
    }
}

TEST_F(ServeTest, TheTreeAnswersOneLevelOfNameSegments) {
    Start();
    Ok({"set", "a.b.one", "1"});
    Ok({"set", "a.b", "2"});  // a name and a branch at once
    Ok({"set", "a.c", "3"});
    struct Case {
        const char* prefix;
        const char* segments;
    };
    const Case cases[] = {
        {"", R"([{"segment":"A","names":3,"leaf":false,"branch":true},)"
             R"({"segment":"INVOICE","names":1,"leaf":false,"branch":true},)"
             R"({"segment":"PRINT","names":1,"leaf":false,"branch":true},)"
             R"({"segment":"REPORT","names":1,"leaf":false,"branch":true}])"},
        {"a.", R"([{"segment":"B","names":2,"leaf":true,"branch":true},)"
               R"({"segment":"C","names":1,"leaf":true,"branch":false}])"},
        {"A.B.", R"([{"segment":"ONE","names":1,"leaf":true,"branch":false}])"},
        {"NOTHING.", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(GetJson(std::string("/api/tree?prefix=") + c.prefix).at("segments"),
                  Json::parse(c.segments));
    }
    const auto r = Get("/api/tree?prefix=A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
}

// The page waits for the next change of the company file (a long poll) and
// hears one that another process makes.
TEST_F(ServeTest, AWaitingPageHearsAnotherProcesssChange) {
    Start();
    const int seen = GetJson("/api/changes").at("changes").get<int>();
    std::optional<Json> heard;
    std::thread waiter([&] {
        httplib::Client client("127.0.0.1", server_->port());
        client.set_read_timeout(60, 0);
        const auto r = client.Get("/api/changes?seen=" + std::to_string(seen), Authorised());
        if (r && r->status == 200) heard = Json::parse(r->body);
    });
    // Once the waiter is waiting: a change before it would be heard as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Ok({"set", "invoice.footer", "changed"});
    waiter.join();
    ASSERT_TRUE(heard);
    EXPECT_GT(heard->at("changes").get<int>(), seen) << *heard;

    // What the page itself reads is no change (on a server every open of a
    // reader moves the data version), or each refresh would start another.
    const int now = GetJson("/api/changes").at("changes").get<int>();
    for (const char* read : {"/api/browse", "/api/pref?name=invoice.footer", "/api/tree",
                             "/api/users", "/api/history?name=invoice.footer"}) {
        GetJson(read);
    }
    EXPECT_EQ(GetJson("/api/changes?seen=" + std::to_string(now) + "&wait=1").at("changes"), now);
}

// One preference's history: a name with the characters a glob takes is
// that name alone.
TEST_F(ServeTest, TheHistoryOfOnePreferenceIsItsOwn) {
    Start();
    Ok({"set", "a*b", "first"});
    Ok({"set", "a*b", "second"});
    Ok({"set", "axb", "other"});
    const Json changes = GetJson("/api/history?name=a*b").at("changes");
    ASSERT_EQ(changes.size(), 2u) << changes;
    EXPECT_EQ(changes[0].at("new"), "second");
    EXPECT_EQ(changes[0].at("old"), "first");
    EXPECT_EQ(changes[0].at("user"), "alice");
    EXPECT_EQ(changes[1].at("action"), "insert");
    EXPECT_EQ(GetJson("/api/history?name=a*b&limit=1").at("changes").size(), 1u);
}

TEST_F(ServeTest, UnsetRemovesOneLevelOnly) {
    Start();
    Ok({"set", "report.theme", "plain"});
    PostJson("/api/unset", {{"name", "report.theme"}, {"user", "bob"}});
    // The company-wide "plain" still exists, yet reading for bob fails: a read for a named user
    // does not fall back to it.
    EXPECT_EQ(Run({"get", "--for", "bob", "report.theme"}).exit, 1);
    EXPECT_EQ(Ok({"get", "report.theme"}), "plain\n");
    const Json again = PostJson("/api/unset", {{"name", "report.theme"}, {"user", "bob"}});
    ASSERT_EQ(again.at("messages").size(), 1u) << again;
    EXPECT_TRUE(Matches(again.at("messages")[0].at("text"), "nothing was removed")) << again;
    PostJson("/api/unset", {{"name", "print.queues"}});
    // A list without entries reads as empty output and success, whereas a single value that is
    // missing makes get fail.
    EXPECT_EQ(Ok({"get-list", "print.queues"}), "");
}

TEST_F(ServeTest, UnsetOfAPatternAnswersWhatGoesAndNeedsAConfirmation) {
    Start();
    Ok({"set", "zz.one", "1"});
    Ok({"set", "--user", "zz.one", "2"});
    Ok({"set", "zz.two", "3"});
    const Json planned = PostJson("/api/unset-matching", {{"pattern", "zz.*"}, {"dry_run", true}});
    EXPECT_EQ(planned.at("levels").size(), 2u) << planned;
    const auto refused = Post("/api/unset-matching", {{"pattern", "zz.*"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_TRUE(Matches(refused->body, "send confirm: true")) << refused->body;
    EXPECT_EQ(Ok({"get", "zz.two"}), "3\n");
    const Json removed = PostJson("/api/unset-matching",
                                  {{"pattern", "zz.*"}, {"all_levels", true}, {"confirm", true}});
    EXPECT_EQ(removed.at("levels").size(), 3u) << removed;
    EXPECT_EQ(Ok({"list", "zz.*"}), "");
}

// The page sends the level's rows it showed; a write that finds others
// (the command line changed them meanwhile) answers 409 with the stored rows
// and writes nothing; sent again against those rows, it lands.
TEST_F(ServeTest, AWriteAgainstRowsChangedSinceTheyWereReadIsRefused) {
    Start();
    struct Case {
        const char* what;
        const char* path;
        Json body;                        // the page's write, without `expected`
        Json shown;                       // the level's rows the page read
        std::vector<std::string> change;  // the command line's write meanwhile
        std::vector<std::string> read;    // how the command line reads the level
        std::string changed;              // what it reads after its change
        std::string written;              // ... and after the page's write
    };
    const std::vector<Case> cases = {
        {"a company value",
         "/api/value",
         {{"name", "invoice.footer"}, {"value", "Edited"}},
         {"Thank you"},
         {"set", "invoice.footer", "From the desk"},
         {"get", "invoice.footer"},
         "From the desk\n",
         "Edited\n"},
        {"a named user's value",
         "/api/value",
         {{"name", "report.theme"}, {"user", "bob"}, {"value", "blue"}},
         {"dark"},
         {"set", "--for", "bob", "report.theme", "light"},
         {"get", "--for", "bob", "report.theme"},
         "light\n",
         "blue\n"},
        {"a new level another writer made first",
         "/api/value",
         {{"name", "report.theme"}, {"user", "carol"}, {"value", "mine"}},
         Json::array(),
         {"set", "--for", "carol", "report.theme", "theirs"},
         {"get", "--for", "carol", "report.theme"},
         "theirs\n",
         "mine\n"},
        {"a company list",
         "/api/list",
         {{"name", "print.queues"}, {"values", {"front", "back", "new"}}},
         {"front", "back"},
         {"set-list", "print.queues", "front", "back", "side", "rear", "top"},
         {"get-list", "print.queues"},
         "front\nback\nside\nrear\ntop\n",
         "front\nback\nnew\n"},
        {"an unset of a user's level",
         "/api/unset",
         {{"name", "report.theme"}, {"user", "bob"}},
         {"blue"},
         {"set", "--for", "bob", "report.theme", "green"},
         {"get", "--for", "bob", "report.theme"},
         "green\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ok(c.change);
        ASSERT_EQ(Ok(c.read), c.changed);
        Json stale = c.body;
        stale["expected"] = c.shown;
        const auto refused = Post(c.path, stale);
        ASSERT_TRUE(refused);
        ASSERT_EQ(refused->status, 409) << refused->body;
        const Json answer = Json::parse(refused->body);
        EXPECT_EQ(answer.at("ok"), false);
        EXPECT_EQ(answer.at("error").at("kind"), "conflict");
        EXPECT_TRUE(Matches(answer.at("error").at("message"), "changed since"))
            << answer.at("error").at("message");
        // The stored rows, as the command line reads them.
        std::string stored;
        for (const Json& row : answer.at("error").at("stored")) {
            stored += row.get<std::string>() + "\n";
        }
        EXPECT_EQ(stored, c.changed);
        EXPECT_EQ(Ok(c.read), c.changed) << "the refused write changed the stored rows";

        Json current = c.body;
        current["expected"] = answer.at("error").at("stored");
        PostJson(c.path, current);
        const ToolResult after = Run(c.read);
        EXPECT_EQ(after.out, c.written);
    }
    // Without an expectation a write takes whatever is stored, as the
    // command line's does.
    Ok({"set", "invoice.footer", "Later"});
    PostJson("/api/value", {{"name", "invoice.footer"}, {"value", "Blind"}});
    EXPECT_EQ(Ok({"get", "invoice.footer"}), "Blind\n");
}

TEST_F(ServeTest, DumpDownloadsAndRestoreUploadsEverything) {
    Start();
    const Json dumped = GetJson("/api/dump");
    EXPECT_EQ(dumped.at("filename"), "dump.json");
    const std::string dump = FromBase64(dumped.at("content_base64"));
    EXPECT_EQ(dump, Ok({"dump"}));
    EXPECT_EQ(FromBase64(GetJson("/api/dump?format=csv").at("content_base64")),
              Ok({"dump", "--format", "csv"}));

    // One value altered and one user removed, so the restore has to overwrite as well as bring
    // back.
    Ok({"set", "invoice.footer", "changed after the dump"});
    Ok({"purge", "bob"});
    // Into a company file that holds preferences only with replace.
    const auto refused =
        client_->Post("/api/restore", Changing(), dump, "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422) << refused->body;
    EXPECT_TRUE(Matches(refused->body, "holds preferences already")) << refused->body;
    EXPECT_EQ(Ok({"get", "invoice.footer"}), "changed after the dump\n");

    const auto restored =
        client_->Post("/api/restore?replace=1", Changing(), dump, "application/octet-stream");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 200) << restored->body;
    EXPECT_EQ(Ok({"get", "invoice.footer"}), "Thank you\n");
    EXPECT_EQ(Ok({"get", "--for", "bob", "report.theme"}), "dark\n");
    // A dump taken after the restore is identical to the first, byte for byte, so nothing was
    // lost, added or reordered.
    EXPECT_EQ(Ok({"dump"}), dump);

    // The text breaks off in the middle. Even with replace=1 the existing preferences must still
    // be there afterwards, so a failed restore may not have emptied the store.
    const auto broken = client_->Post("/api/restore?replace=1", Changing(), "{\"format\": 1",
                                      "application/octet-stream");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 422) << broken->body;
    EXPECT_EQ(Ok({"dump"}), dump);
}

TEST_F(ServeTest, AMatchingDumpMergesBackThroughThePage) {
    Start();
    const std::string dump =
        FromBase64(GetJson("/api/dump?pattern=invoice.*").at("content_base64"));
    EXPECT_EQ(dump, Ok({"dump", "invoice.*"}));
    Ok({"set", "invoice.footer", "changed after the dump"});
    const auto planned = client_->Post("/api/restore?merge=1&dry_run=1", Changing(), dump,
                                       "application/octet-stream");
    ASSERT_TRUE(planned);
    ASSERT_EQ(planned->status, 200) << planned->body;
    EXPECT_EQ(Json::parse(planned->body).at("changes"),
              Json::parse(R"([{"name": "INVOICE.FOOTER", "level": "company", "user": null,
                               "action": "replace", "before": 1, "after": 1}])"));
    EXPECT_EQ(Ok({"get", "invoice.footer"}), "changed after the dump\n");
    const auto merged =
        client_->Post("/api/restore?merge=1", Changing(), dump, "application/octet-stream");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->status, 200) << merged->body;
    EXPECT_EQ(Ok({"get", "invoice.footer"}), "Thank you\n");
    EXPECT_EQ(Ok({"get", "--for", "bob", "report.theme"}), "dark\n") << "other names stay";
}

// The HTTP threads answer many requests at once; the library, which keeps
// one active company file per process, must still see one call at a time.
TEST_F(ServeTest, RequestsAtOnceAreAnsweredOneLibraryCallAtATime) {
    Start();
    constexpr int kClients = 6;
    constexpr int kRounds = 15;
    // One slot per thread, sized beforehand, so the threads share no element and need no lock. The
    // main thread examines the slots after joining.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is copied because the loop goes on changing it. Everything else is used by reference
        // and outlives the threads, which are joined below.
        clients.emplace_back([&, c] {
            // A client of its own gives each thread its own connection, so the requests really
            // overlap at the server.
            httplib::Client client("127.0.0.1", server_->port());
            client.set_read_timeout(60, 0);
            for (int round = 0; round < kRounds; ++round) {
                // No two threads write the same name, so the read that follows must return exactly
                // this round's value; any other value means that calls got mixed up.
                const std::string name = "load." + std::to_string(c);
                const std::string value = std::to_string(c) + ":" + std::to_string(round);
                const auto set =
                    client.Post("/api/value", Changing(),
                                Json{{"name", name}, {"value", value}}.dump(), "application/json");
                const auto get = client.Get("/api/value?name=" + name, Authorised());
                // The order matters: a missing answer is ruled out before its status is read, and
                // a failed one before its body is parsed.
                if (!set || set->status != 200 || !get || get->status != 200 ||
                    Json::parse(get->body).at("value") != value) {
                    failures[c] = name + " round " + std::to_string(round) + ": " +
                                  (set ? set->body : "no answer") + " / " +
                                  (get ? get->body : "no answer");
                    // Stops at the first failure, so that later rounds cannot overwrite its
                    // description.
                    return;
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(failures[c], "");
        // The last round wins: client 5 must leave "5:14".
        EXPECT_EQ(Ok({"get", "load." + std::to_string(c)}),
                  std::to_string(c) + ":" + std::to_string(kRounds - 1) + "\n");
    }
}

// --- what a request may send ------------------------------------------------------

constexpr std::size_t kMiB = 1u << 20;

// Whether `answer` is a whole response of `status` and says the connection
// closes.
::testing::AssertionResult Refused(const std::pair<std::string, bool>& answer, int status) {
    const auto& [text, closed] = answer;
    if (!text.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) {
        return ::testing::AssertionFailure()
               << "expected " << status << ", the server answered: " << text.substr(0, 200);
    }
    if (!closed) return ::testing::AssertionFailure() << "the connection stayed open";
    if (text.find("\r\nConnection: close\r\n") == std::string::npos) {
        return ::testing::AssertionFailure() << "no Connection: close in " << text;
    }
    return ::testing::AssertionSuccess();
}

// Before the access checks a peer can send only a head of a few KiB, and a
// refused request closes its connection: neither a line without its end nor
// a body after a refusal is read on.
TEST_F(ServeTest, ARequestsHeadIsBoundedAndARefusalClosesTheConnection) {
    Start();
    const std::string host = "Host: " + Host() + "\r\n";
    const std::string block(64 << 10, 'a');
    const std::string line(64 << 10, 'a');
    const std::string header = "X-Many: " + std::string(100, 'a') + "\r\n";
    const struct {
        const char* what;
        std::string head;
        const std::string& more;  // sent again and again
        int status;
    } cases[] = {
        {"a request line without its end", "GET /", line, 414},
        {"a header line without its end", "GET / HTTP/1.1\r\n" + host + "X-Long: ", line, 431},
        {"headers without their end", "GET / HTTP/1.1\r\n" + host, header, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(server_->port());
        ASSERT_TRUE(connection.Send(c.head));
        while (connection.sent < 4 * kMiB && connection.Send(c.more)) {
        }
        // Answered at the bound, while the line is still open.
        EXPECT_TRUE(Refused(connection.Answer(5), c.status));
    }

    // Refused before its body: the body is not read, the connection closes.
    RawConnection noCookie(server_->port());
    ASSERT_TRUE(noCookie.Send("POST /api/import HTTP/1.1\r\n" + host +
                              "Content-Length: " + std::to_string(100 * kMiB) + "\r\n\r\n"));
    EXPECT_TRUE(Refused(noCookie.Answer(5), 403));

    // A head that trickles in is cut off.
    RawConnection slow(server_->port());
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(Refused(slow.Answer(30), 408));

    // A browser's request, cookies and all, still passes.
    EXPECT_EQ(GetJson("/api/info").at("ok"), true);
}

// Past a bound, a new connection is turned away at once rather than left
// waiting with its socket open; the server serves again once they go.
TEST_F(ServeTest, TheConnectionsOpenAtOnceAreBounded) {
    Start();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<RawConnection>(server_->port()));
        ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\n"));  // and holds its head open
    }
    // The first ones hold what they may; the last is past the bound.
    EXPECT_TRUE(Refused(held.back()->Answer(5), 503));
    EXPECT_FALSE(held.front()->Answer(0).second);
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(GetJson("/api/info").at("ok"), true);
}

// The upload limit holds for every body however it is framed: one declared
// too long is refused before it is sent, a chunked one once it passes the
// limit, an encoded one (which would grow when decoded) at once. A request
// that is not an upload takes a small body only.
TEST_F(ServeTest, EveryBodyIsBoundedHoweverFramed) {
    Start();
    const std::string head = "Host: " + Host() + "\r\nCookie: " + Cookie() + "\r\nOrigin: http://" +
                             Host() + "\r\nX-CSRF-Token: " + csrf_ + "\r\n";
    const std::string upload = "POST /api/import?format=json HTTP/1.1\r\n" + head;
    const std::string chunk = std::string(kMiB, ' ');
    const std::string framed = "100000\r\n" + chunk + "\r\n";

    RawConnection chunked(server_->port());
    ASSERT_TRUE(chunked.Send(upload + "Transfer-Encoding: chunked\r\n\r\n"));
    while (chunked.sent < 100 * kMiB && chunked.Send(framed)) {
    }
    EXPECT_TRUE(Refused(chunked.Answer(30), 413));

    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"an upload declared too long",
         upload + "Content-Length: " + std::to_string(64 * kMiB + 1) + "\r\n\r\n", 413},
        {"an encoded upload", upload + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", 415},
        {"a JSON request declared past 1 MiB",
         "POST /api/value HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(kMiB + 1) +
             "\r\n\r\n",
         413},
        {"a chunked JSON request past 1 MiB",
         "POST /api/value HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" + framed +
             framed,
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(server_->port());
        ASSERT_TRUE(connection.Send(c.request));
        EXPECT_TRUE(Refused(connection.Answer(10), c.status));
    }
    // What the limits leave is served: a small file, chunked.
    RawConnection small(server_->port());
    const std::string file = Ok({"dump"});
    char size[32];
    std::snprintf(size, sizeof size, "%zx", file.size());
    ASSERT_TRUE(small.Send("POST /api/restore?replace=1 HTTP/1.1\r\n" + head +
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size +
                           "\r\n" + file + "\r\n0\r\n\r\n"));
    const auto answer = small.Answer(30);
    EXPECT_TRUE(answer.first.starts_with("HTTP/1.1 200 ")) << answer.first;
    EXPECT_NE(answer.first.find("\"ok\":true"), std::string::npos) << answer.first;
}

// A JSON request is parsed only as deep as such a request goes, and a key
// given twice is refused rather than the last one taken.
TEST_F(ServeTest, JsonBodiesAreShallowAndTheirKeysUnique) {
    Start();
    const struct {
        const char* what;
        std::string body;
        const char* message;
    } cases[] = {
        {"a key twice", R"({"name": "invoice.footer", "value": "x", "value": "HACK"})",
         "gives the key 'value' twice"},
        {"a key twice, deeper",
         R"({"name": "invoice.footer", "value": {"base64": "eA==", "base64": "SEFDSw=="}})",
         "gives the key 'base64' twice"},
        {"deep nesting",
         R"({"name": "invoice.footer", "value": )" + std::string(1000, '[') +
             std::string(1000, ']') + "}",
         "nests deeper than 32 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = client_->Post("/api/value", Changing(), c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
        EXPECT_EQ(Ok({"get", "invoice.footer"}), "Thank you\n");
    }
    // 30 MB of brackets never reach the parser.
    RawConnection brackets(server_->port());
    ASSERT_TRUE(brackets.Send("POST /api/value HTTP/1.1\r\nHost: " + Host() +
                              "\r\nCookie: " + Cookie() + "\r\nOrigin: http://" + Host() +
                              "\r\nX-CSRF-Token: " + csrf_ +
                              "\r\nContent-Length: " + std::to_string(30 * kMiB) + "\r\n\r\n"));
    brackets.Send(std::string(30 * kMiB, '['));
    EXPECT_TRUE(Refused(brackets.Answer(10), 413));
    EXPECT_EQ(PostJson("/api/value", {{"name", "invoice.footer"}, {"value", "fine"}}).at("ok"),
              true);
}

TEST_F(ServeTest, CtrlCStopsTheServerCleanly) {
    Start();
    EXPECT_EQ(server_->Stop(), 0) << server_->err;
    EXPECT_TRUE(Matches(server_->err, "dmtavlin: stopped\n$")) << server_->err;
    EXPECT_FALSE(Matches(server_->err, server_->token())) << "the token belongs on stdout only";
    EXPECT_FALSE(client_->Get("/api/info", Authorised()));
    // Nothing was left open: the file takes a write at once.
    Ok({"set", "after", "stop"});
}

TEST_F(ServeTest, ListenAddressesAreCheckedAndOthersThanLoopbackWarn) {
    Init();
    for (const char* bad : {"127.0.0.1", "nohost:80", "127.0.0.1:70000", "::1:80", "[::1]80"}) {
        SCOPED_TRACE(bad);
        const ToolResult r = Run({"serve", "--listen", bad});
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_EQ(r.out, "");
    }
    ServerProcess wide({{"DMTAVLIN_DB", db_}, {"DMTAVLIN_USER", "alice"}},
                       {"serve", "--listen", "0.0.0.0:0"});
    ASSERT_GT(wide.port(), 0) << wide.firstLine() << wide.Err();
    EXPECT_EQ(wide.Stop(), 0) << wide.err;
    EXPECT_TRUE(Matches(wide.err, "warning: listening on 0\\.0\\.0\\.0, which is not a loopback"))
        << wide.err;

    const ToolResult missing = [&] {
        ToolRun run;
        run.args = {"--db", dir_.File("none.db"), "serve"};
        return RunTool(run);
    }();
    EXPECT_EQ(missing.exit, 1);
    EXPECT_EQ(missing.out, "");
}

TEST_F(ServeTest, APasswordInTheLocationNeverReachesThePage) {
    if (!OnPostgres()) GTEST_SKIP() << "a password belongs to a server location";
    Init();
    Ok({"set", "p", "v"});
    // The test server trusts its socket, so a made-up password is carried
    // but unused; over TCP (the Windows build's server pass) the server asks
    // for one, and the real one (PGPASSWORD) goes into the location.
    std::string password = "Sekr1tPa55";
    std::string given;
    if (Util::platform::GetEnvironment("PGPASSWORD", &given) && !given.empty()) password = given;
    const std::string withPassword = db_ + " password=" + password;
    ServerProcess server({{"DMTAVLIN_DB", withPassword}, {"DMTAVLIN_USER", "alice"}}, {"serve"});
    ASSERT_GT(server.port(), 0) << server.firstLine() << server.Err();
    httplib::Client client("127.0.0.1", server.port());
    const httplib::Headers headers{
        {"Cookie", "dmtavlin_" + std::to_string(server.port()) + "=" + server.token()}};
    for (const char* path : {"/api/info", "/api/value?name=missing", "/api/export"}) {
        const auto r = client.Get(path, headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body.find(password), std::string::npos) << path << ": " << r->body;
    }
    EXPECT_EQ(server.Stop(), 0) << server.err;
    EXPECT_EQ(server.err.find(password), std::string::npos) << server.err;
}

}  // namespace
}  // namespace dmtest
