// Controls of the current generation: abort it, read what it has produced so
// far, and read the token probabilities of the last one. A caller names the
// generation by its genkey; without one it may act only when no other request
// is waiting.
#include "server/controls.h"

#include <chrono>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/textgen.h"
#include "server/answer_helpers.h"
#include "server/server_state.h"

static std::string control_genkey(const ObxServerRequestHandler &h) {
    if (h.req.method != "POST") return "";
    json body;
    if (!h.has_body || !json_try_parse(h.body, body)) return "";
    return text_value(body, "genkey");
}

static bool may_read_current(const ObxServerRequestHandler &h) {
    if (totalgens <= 0) return false;
    std::string cur = currentusergenkey.get();
    if (h.req.method != "POST") return requestsinqueue == 0 && cur.empty();
    std::string k = control_genkey(h);
    return (k.empty() && cur.empty() && requestsinqueue == 0) || (!k.empty() && k == cur);
}

void serve_abort(ObxServerRequestHandler &h) {
    std::string k = control_genkey(h);
    json ans;
    if ((k.empty() && requestsinqueue == 0) || (!k.empty() && k == currentusergenkey.get())) {
        bool ok = abort_engine();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ans = {{"success", ok ? "true" : "false"}, {"done", "true"}};
        utfprint("\nGeneration Aborted", 2);
    } else if (!k.empty() && requestsinqueue > 0) {
        pendingabortkey.set(k);
        ans = {{"success", "true"}, {"done", "false"}};
    } else {
        ans = {{"success", "false"}, {"done", "false"}};
    }
    h.send_json(200, ans);
}

void serve_check(ObxServerRequestHandler &h) {
    std::string text;
    if (may_read_current(h) && handle && handle->get_pending_output) {
        const char *p = handle->get_pending_output();
        text = utf8_drop_invalid(p ? p : "");
    }
    h.send_json(200, json{{"results", json::array({{{"text", text}}})}});
}

void serve_last_logprobs(ObxServerRequestHandler &h) {
    json lp = nullptr;
    if (may_read_current(h) && handle && handle->last_logprobs) lp = parse_last_logprobs(handle->last_logprobs());
    h.send_json(200, json{{"logprobs", lp}});
}
