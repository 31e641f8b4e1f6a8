// The web page's requests (command_table.h's WebRoute handlers): each reads
// its parameters or JSON body, calls an operation (operations.h) and answers
// the result as the page expects it. Values travel as JSON strings when they
// are UTF-8, else as {"base64": "..."}, so that any stored bytes come and go
// exactly. A malformed request throws a usage error.
#pragma once

#include <nlohmann/json.hpp>

#include "command_table.h"

namespace dmtavlin {

using WebJson = nlohmann::ordered_json;

WebJson WebSession(WebCall& call);
WebJson WebInfo(WebCall& call);
WebJson WebGetValue(WebCall& call);
WebJson WebSetValue(WebCall& call);
WebJson WebGetList(WebCall& call);
WebJson WebSetList(WebCall& call);
WebJson WebUnset(WebCall& call);
WebJson WebPurge(WebCall& call);
WebJson WebGetSticky(WebCall& call);
WebJson WebSetSticky(WebCall& call);
WebJson WebStickyList(WebCall& call);
WebJson WebExport(WebCall& call);
WebJson WebImport(WebCall& call);
WebJson WebDump(WebCall& call);
WebJson WebRestore(WebCall& call);
WebJson WebPreferences(WebCall& call);
WebJson WebShowPreference(WebCall& call);
WebJson WebBrowse(WebCall& call);
WebJson WebTree(WebCall& call);
WebJson WebHistory(WebCall& call);
WebJson WebUsers(WebCall& call);
WebJson WebRevert(WebCall& call);

}  // namespace dmtavlin
