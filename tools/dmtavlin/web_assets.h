// The files of the web page (tools/dmtavlin/web/), embedded in the binary at
// build time by web/embed.cmake, so that the page needs nothing but the
// server that serves it.
#pragma once

#include <string_view>

namespace dmtavlin {

struct WebAsset {
    std::string_view path;  // "/app.js"; the page itself is "/index.html"
    std::string_view contentType;
    std::string_view body;
};

// The asset served at `path`, null when there is none.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace dmtavlin
