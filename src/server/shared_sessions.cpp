/*
 * Keeps one shared story in memory and numbered save slots in a JSON store backed by a file, and
 * answers the requests that read and change them. The endpoints at the end pass the request body
 * to the functions above them and send back what these return. The story and its activity stamps
 * are guarded by story_mu, while the slots are reached through savedata_obj.with, which holds the
 * store's own lock. Clients follow the story by its turn numbers: a status request reports them,
 * and a submitted story advances them.
 */
#include "server/shared_sessions.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "common/atomicfile.h"
#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "server/answer_helpers.h"
#include "server/server_state.h"
#include "settings/limits.h"
#include "settings/settings.h"

namespace {

// Both limits are compared with utf8_length, so they count characters and a text's size in bytes
// may be larger.
constexpr size_t max_story_chars = 3145728;
constexpr size_t max_save_chars = 8388608;
constexpr long idle_window_s = 6;

struct SharedStory {
    std::optional<std::string> data;
    std::string dataformat;
    // A full update raises turn_major and puts turn_minor back to 1; other updates raise
    // turn_minor alone.
    long turn_major = 1, turn_minor = 1;
    std::map<std::string, long> lastactive; // sender -> whole seconds
};
// Guards story. It is not recursive, so code that already holds it must call idle_locked and not
// get_multiplayer_idle_state, which would lock it again.
std::mutex story_mu;
SharedStory story;

long now_s() { return (long)std::time(nullptr); }

// Caller holds story_mu.
bool idle_locked(const std::string &userid) {
    // While the engine gate is taken nobody counts as idle, whatever the stamps say.
    if (modelbusy.locked()) return false;
    long now = now_s();
    // The asker's own stamp is skipped, so one's own activity never makes the answer false.
    // Another sender stamped at second 100 still blocks at 105 (5 < 6) and no longer at 106.
    for (auto &[sender, t] : story.lastactive)
        if (sender != userid && now - t < idle_window_s) return false;
    return true;
}

// A JSON value read as a whole number, as a request slot is.
bool whole_of(const json &v, long &out) {
    if (v.is_number_integer() || v.is_number_unsigned()) { out = v.get<long>(); return true; }
    if (v.is_number_float() && std::isfinite(v.get<double>())) {
        // Fractions are cut towards zero, so 2.9 gives 2 and -0.5 gives 0. Converting a double
        // that a long cannot hold is undefined, hence the bound before the cast; larger values
        // become -1, which both callers refuse as a slot.
        double d = std::trunc(v.get<double>());
        out = std::fabs(d) < 1e15 ? (long)d : -1; // far outside any slot either way
        return true;
    }
    if (v.is_boolean()) { out = v.get<bool>(); return true; }
    if (v.is_string()) {
        std::string s = str_strip(v.get<std::string>());
        size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        // A lone sign or an empty text is no number. The limit of 18 characters, sign included,
        // keeps the value within a 64-bit long, so stol below cannot throw out of range.
        if (i >= s.size() || s.size() > 18) return false;
        for (size_t k = i; k < s.size(); k++)
            if (!isdigit((unsigned char)s[k])) return false;
        out = std::stol(s);
        return true;
    }
    return false;
}

} // namespace

bool get_multiplayer_idle_state(const std::string &userid) {
    std::lock_guard<std::mutex> lock(story_mu);
    return idle_locked(userid);
}

void multiplayer_reset() {
    std::lock_guard<std::mutex> lock(story_mu);
    story = SharedStory{};
}

json multiplayer_status(const std::string &body) {
    if (!has_multiplayer) return {{"error", "Multiplayer not enabled!"}};
    std::string sender;
    bool busy = false;
    json b;
    // An unreadable body is no error here: the status is still answered, with an empty sender for
    // whom everybody else's stamps count.
    if (json_try_parse(body, b) && b.is_object()) {
        if (b.contains("sender") && !b["sender"].is_null()) sender = text_or_json(b["sender"]);
        busy = b.contains("senderbusy") && is_truthy(b["senderbusy"]);
    }
    std::lock_guard<std::mutex> lock(story_mu);
    // Asking for the status leaves a stamp only when the sender says it is busy, so a client that
    // merely polls does not keep the others from being idle.
    if (!sender.empty() && busy) story.lastactive[sender] = now_s();
    return {{"turn_major", story.turn_major}, {"turn_minor", story.turn_minor},
            {"idle", idle_locked(sender)}, {"data_format", story.dataformat}};
}

std::string multiplayer_getstory() {
    if (!has_multiplayer) return "";
    std::lock_guard<std::mutex> lock(story_mu);
    return story.data.value_or("");
}

SessionAnswer multiplayer_setstory(const std::string &body) {
    if (!has_multiplayer) return {400, {{"success", false}, {"error", "Multiplayer not enabled!"}}};
    json b;
    if (!json_try_parse(body, b) || !b.is_object()) {
        utfprint("Multiplayer Set Story - Body Error: the body is not a JSON object");
        return {400, {{"success", false}, {"error", "Submitted story invalid!"}}};
    }
    bool full = b.contains("full_update") && is_truthy(b["full_update"]);
    std::string format = b.contains("data_format") && !b["data_format"].is_null() ? text_or_json(b["data_format"]) : "";
    std::string sender = b.contains("sender") && !b["sender"].is_null() ? text_or_json(b["sender"]) : "";
    std::string data = b.contains("data") && !b["data"].is_null() ? text_or_json(b["data"]) : "";
    // An empty or overlong story is refused before the lock is taken, so a refusal changes neither
    // the story nor its turns.
    if (data.empty()) return {400, {{"success", false}, {"error", "No story submitted!"}}};
    if (utf8_length(data) > max_story_chars) return {400, {{"success", false}, {"error", "Story is too long!"}}};

    std::lock_guard<std::mutex> lock(story_mu);
    story.data = std::move(data);
    story.dataformat = format;
    if (!sender.empty()) story.lastactive[sender] = now_s();
    if (full) {
        // From turn 3/7 a full update leads to 4/1 and a partial one to 3/8. In both cases the
        // submitted data has replaced the whole stored text.
        story.turn_minor = 1;
        story.turn_major++;
    } else {
        story.turn_minor++;
    }
    return {200, {{"success", true}, {"turn_major", story.turn_major}, {"turn_minor", story.turn_minor},
                  {"idle", idle_locked(sender)}, {"data_format", story.dataformat}}};
}

json savedata_list() {
    return savedata_obj.with([](std::optional<json> &store) {
        json out = json::array();
        if (!store) return out;
        for (int slot = 0; slot < net_save_slots; slot++) {
            std::string key = std::to_string(slot);
            const json *rec = store->contains(key) ? &(*store)[key] : nullptr;
            // A slot that is empty or has no title still adds "", so the position in the array
            // equals the slot number.
            out.push_back(rec && rec->is_object() && rec->contains("title") ? (*rec)["title"] : json(""));
        }
        return out;
    });
}

json savedata_load(const std::string &body) {
    long slot = -1;
    json b;
    if (json_try_parse(body, b) && b.is_object()) {
        // A body without "slot" loads slot 0, whereas savedata_save refuses one. An unreadable
        // body or slot leaves -1, which the range check below turns into the failure answer.
        if (!b.contains("slot")) slot = 0;
        else if (!whole_of(b["slot"], slot)) slot = -1;
    }
    json fail = {{"success", false}, {"data", nullptr}};
    return savedata_obj.with([&](std::optional<json> &store) {
        if (!store || slot < 0 || slot >= net_save_slots) return fail;
        std::string key = std::to_string(slot);
        if (!store->contains(key) || (*store)[key].is_null()) return fail;
        const json &rec = (*store)[key];
        if (!rec.is_object()) return fail;
        auto text = [&](const char *k) { return rec.contains(k) && !rec[k].is_null() ? text_or_json(rec[k]) : ""; };
        return json{{"success", true},
                    {"data", {{"title", text("title")}, {"format", text("format")}, {"data", text("data")}}}};
    });
}

SessionAnswer savedata_save(const std::string &body) {
    const SessionAnswer invalid = {400, {{"success", false}, {"error", "Submitted story invalid!"}}};
    // The lambda runs under the store's lock from the first check to the file write, so two saves
    // cannot interleave.
    return savedata_obj.with([&](std::optional<json> &store) -> SessionAnswer {
        if (!store) return {400, {{"success", false}, {"error", "SaveDataFile not enabled!"}}};
        json b;
        if (!json_try_parse(body, b) || !b.is_object()) {
            utfprint("Remote Save Story - Body Error: the body is not a JSON object");
            return invalid;
        }
        // Stays -1 when the body names no slot, and is then refused by the range check further
        // down.
        long slot = -1;
        if (b.contains("slot") && !whole_of(b["slot"], slot)) {
            utfprint("Remote Save Story - Body Error: slot is not a number");
            return invalid;
        }
        std::string format = b.contains("format") && !b["format"].is_null() ? text_or_json(b["format"]) : "";
        std::string title = b.contains("title") && !b["title"].is_null() ? text_or_json(b["title"]) : "";
        if (title.empty()) title = "Untitled Save";
        std::string data = b.contains("data") && !b["data"].is_null() ? text_or_json(b["data"]) : "";
        if (slot < 0 || slot >= net_save_slots)
            return {400, {{"success", false}, {"error", "No story submitted or invalid slot!"}}};

        std::string key = std::to_string(slot);
        // Empty data means deletion: a filled slot is erased and the file rewritten, while an
        // already empty slot reports success at once without touching the file.
        if (!data.empty()) {
            if (utf8_length(data) > max_save_chars) return {400, {{"success", false}, {"error", "Story is too long!"}}};
            (*store)[key] = {{"title", title}, {"format", format}, {"data", data}};
        } else if (store->contains(key)) {
            store->erase(key);
        } else {
            return {200, {{"success", true}, {"error", ""}}};
        }

        // The whole store is rewritten through a temporary file and a rename,
        // still under the store's lock, so no change is lost or half-written.
        struct stat st;
        // The existing file supplies the permission bits for its replacement. A file that is not
        // there is reported and not created.
        if (stat(args.savedatafile.c_str(), &st) != 0)
            return {400, {{"success", false}, {"error", "SaveDataFile is missing!"}}};
        std::string err;
        if (!write_file_atomic(args.savedatafile, json_dumps(*store), st.st_mode & 07777, &err)) {
            utfprint("Remote Save Story - Body Error: " + err);
            return invalid;
        }
        utfprint("Data was saved to slot " + std::to_string(slot));
        return {200, {{"success", true}, {"error", ""}}};
    });
}

// ---- endpoints

void serve_preloadstory(ObxServerRequestHandler &h) {
    // Without a preloaded story the client still gets valid JSON, an empty object.
    h.send_bytes(200, preloaded_story ? *preloaded_story : "{}", "application/json");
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
