// Controls of the current generation: abort it, read what it has produced so
// far, and read the token probabilities of the last one. A caller names the
// generation by its genkey; without one it may act only when no other request
// is waiting. With several generation slots a genkey names the slot its
// generation runs in, and a control acts on that slot alone.
#include "server/controls.h"

#include <chrono>
#include <optional>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/text_slots.h"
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

// The slot a check or a logprobs read may look at, or none. With one slot it
// is the current generation's; with several, the slot of the caller's key, or
// without one the latest generation's when it has no key either.
static std::optional<int> readable_slot(const ObxServerRequestHandler &h) {
    if (!TextSlot::shared()) return may_read_current(h) ? std::optional<int>(0) : std::nullopt;
    if (totalgens <= 0) return std::nullopt;
    std::string k = control_genkey(h);
    if (!k.empty()) return slot_keys::slot_of(k);
    if (requestsinqueue == 0 && currentusergenkey.get().empty()) return slot_keys::latest_slot();
    return std::nullopt;
}

// With several slots: a key stops its own slot's generation; no key (and
// nobody waiting) stops the running generations without one, or else the
// job that holds the engines alone. Answers whether something was stopped,
// or none when the abort cannot act now.
static std::optional<bool> abort_in_slots(const std::string &k) {
    if (!k.empty()) {
        std::optional<int> slot = slot_keys::slot_of(k);
        if (!slot) return std::nullopt;
        return TextSlot{*slot}.abort();
    }
    if (requestsinqueue > 0) return std::nullopt;
    std::vector<int> keyless = slot_keys::running_without_key();
    if (keyless.empty()) return abort_engine();
    bool any = false;
    for (int slot : keyless) any = TextSlot{slot}.abort() || any;
    return any;
}

void serve_abort(ObxServerRequestHandler &h) {
    std::string k = control_genkey(h);
    json ans;
    std::optional<bool> stopped;
    if (TextSlot::shared()) stopped = abort_in_slots(k);
    else if ((k.empty() && requestsinqueue == 0) || (!k.empty() && k == currentusergenkey.get())) stopped = abort_engine();
    if (stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ans = {{"success", *stopped ? "true" : "false"}, {"done", "true"}};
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
    if (std::optional<int> slot = readable_slot(h); slot && handle && (TextSlot::shared() || handle->get_pending_output))
        text = utf8_drop_invalid(TextSlot{*slot}.pending_output());
    h.send_json(200, json{{"results", json::array({{{"text", text}}})}});
}

void serve_last_logprobs(ObxServerRequestHandler &h) {
    json lp = nullptr;
    if (std::optional<int> slot = readable_slot(h); slot && handle && (TextSlot::shared() || handle->last_logprobs))
        lp = parse_last_logprobs(TextSlot{*slot}.logprobs());
    h.send_json(200, json{{"logprobs", lp}});
}
