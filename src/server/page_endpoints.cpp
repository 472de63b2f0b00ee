// Endpoints of the served pages, the shared story, the save slots, the
// preloaded story, web search and administration. None takes the busy lock.
#include "common/console.h"
#include "server/pages.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "server/shared_sessions.h"
#include "settings/settings.h"

static void send_page(ObxServerRequestHandler &h, const PageAnswer &a) {
    if (a.status == 302) h.send_redirect(a.location);
    else h.send_bytes(a.status, a.body, a.content_type);
}

static std::string query_of(const std::string &path) {
    size_t q = path.find('?');
    return q == std::string::npos ? "" : path.substr(q + 1);
}

// Admin routes check the admin password themselves and never answer 401.
static bool admin_authorized(const ObxServerRequestHandler &h) {
    return !args.adminpassword || h.check_header_password(*args.adminpassword);
}

void serve_browser_client(ObxServerRequestHandler &h) { send_page(h, browser_client_page(h.port)); }
void serve_noscript(ObxServerRequestHandler &h) { send_page(h, noscript_webui(query_of(h.path))); }
void serve_manifest(ObxServerRequestHandler &h) { h.send_json(200, web_manifest()); }
void serve_api_docs(ObxServerRequestHandler &h) { send_page(h, api_docs_page()); }
void serve_sdui(ObxServerRequestHandler &h) { send_page(h, sdui_page()); }
void serve_openai_notice(ObxServerRequestHandler &h) { send_page(h, openai_notice_page()); }

void serve_preloadstory(ObxServerRequestHandler &h) {
    h.send_bytes(200, preloaded_story ? *preloaded_story : "{}", "application/json");
}

void serve_admin_list(ObxServerRequestHandler &h) { h.send_json(200, admin_list_options(admin_authorized(h))); }
void serve_admin_reload(ObxServerRequestHandler &h) {
    h.send_json(200, admin_reload_config(admin_authorized(h), h.body));
}

void serve_multiplayer_status(ObxServerRequestHandler &h) { h.send_json(200, multiplayer_status(h.body)); }
void serve_multiplayer_getstory(ObxServerRequestHandler &h) {
    h.send_bytes(200, multiplayer_getstory(), "application/json");
}
void serve_multiplayer_setstory(ObxServerRequestHandler &h) {
    auto [status, answer] = multiplayer_setstory(h.body);
    h.send_json(status, answer);
}

void serve_data_list(ObxServerRequestHandler &h) { h.send_json(200, savedata_list()); }
void serve_data_load(ObxServerRequestHandler &h) { h.send_json(200, savedata_load(h.body)); }
void serve_data_save(ObxServerRequestHandler &h) {
    auto [status, answer] = savedata_save(h.body);
    h.send_json(status, answer);
}

void serve_websearch(ObxServerRequestHandler &h) {
    if (!args.websearch) return h.send_json(200, json::array());
    // The search proxy is not part of this build: report it as a failed search.
    utfprint("WebSearch Parse Error: web search is not available in this build");
    h.send_json(400, json::array());
}
