// The web search endpoint: reads the query and answers the search proxy's
// result array (the proxy itself lives with the network services).
#include "common/console.h"
#include "server/routes.h"
#include "settings/settings.h"

static json (*websearch_function)(const std::string &query) = nullptr;

void set_websearch_function(json (*fn)(const std::string &query)) { websearch_function = fn; }

void serve_websearch(ObxServerRequestHandler &h) {
    if (!args.websearch) return h.send_json(200, json::array());
    json b;
    std::string err;
    if (!json_try_parse(h.body, b, &err) || !b.is_object()) {
        utfprint("WebSearch Parse Error: " + (err.empty() ? std::string("the body is not a JSON object") : err));
        return h.send_json(400, json::array());
    }
    json results;
    try {
        if (!websearch_function) throw std::runtime_error("no search proxy in this program");
        std::string q = b.contains("q") && b["q"].is_string() ? b["q"].get<std::string>() : "";
        results = websearch_function(q);
    } catch (const std::exception &e) {
        utfprint(std::string("WebSearch Parse Error: ") + e.what());
        return h.send_json(400, json::array());
    }
    h.send_json(200, results);
}
