// `dmtavlin serve` in the Windows build: the web server (cpp-httplib, its
// platform layer in serve_platform_posix.cpp) is not built there yet, so the
// command answers that plainly instead of being an unknown word.
#include "serve.h"
#include "terminal.h"

namespace dmtavlin {

bool ServeIsBuilt() {
    return false;
}

void RunServe(const GlobalOptions&, Diagnostics&, const ServeOptions&) {
    throw Failure(
        "serve is not part of the Windows build of dmtavlin; run it from the Linux build, "
        "which can open the same company file");
}

}  // namespace dmtavlin
