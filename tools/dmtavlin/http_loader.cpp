// MakeHttpServer (http.h): loads the HTTP server's module, which is installed
// in the library folder beside the program's own (DMTAVLIN_HTTP_MODULE is its
// path from the program's folder), and asks it for a server.
#include <memory>
#include <string>
#include <utility>

#include "http.h"
#include "serve_platform.h"
#include "terminal.h"

namespace dmtavlin {

std::unique_ptr<HttpServer> MakeHttpServer(const HttpSettings& settings, HttpRoutes routes) {
    std::string why;
    void* entry = LoadProgramModuleSymbol(DMTAVLIN_HTTP_MODULE, DMTAVLIN_HTTP_MODULE_ENTRY, why);
    if (entry == nullptr) throw Failure("cannot load the web server: " + why);
    HttpServer* server =
        reinterpret_cast<DmtavlinHttpModuleEntry>(entry)(kHttpModuleVersion, &settings, &routes);
    if (server == nullptr) {
        throw Failure(std::string("cannot load the web server: ") + DMTAVLIN_HTTP_MODULE +
                      " belongs to another build of dmtavlin");
    }
    return std::unique_ptr<HttpServer>(server);
}

}  // namespace dmtavlin
