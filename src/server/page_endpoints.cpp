// The web search endpoint. The search proxy is not part of this build.
#include "common/console.h"
#include "server/routes.h"
#include "settings/settings.h"

void serve_websearch(ObxServerRequestHandler &h) {
    if (!args.websearch) return h.send_json(200, json::array());
    // The search proxy is not part of this build: report it as a failed search.
    utfprint("WebSearch Parse Error: web search is not available in this build");
    h.send_json(400, json::array());
}
