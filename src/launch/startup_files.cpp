/*
 * Fills the server's in-memory values from disk at start: the save data store, the preloaded story
 * and the pages it serves. Results go into globals of the server state, and each function reports
 * its outcome on the console. A file that is missing or unusable leaves its global as it was and
 * does not stop the start. The three loaders do not call each other, but they read args, so the
 * settings have to be in place first.
 */
#include "launch/startup_files.h"

#include <filesystem>

#include "common/atomicfile.h"
#include "common/console.h"
#include "common/objliteral.h"
#include "common/utf8.h"
#include "common/program_paths.h"
#include "server/server_state.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

// Only the end of s is lowered, so tail must be given in lower case. "A.JSONDB" matches ".jsondb".
static bool ends_with_nocase(const std::string &s, const std::string &tail) {
    if (s.size() < tail.size()) return false;
    std::string end = s.substr(s.size() - tail.size());
    for (auto &c : end) c = (char)std::tolower((unsigned char)c);
    return end == tail;
}

void open_savedata_file() {
    if (args.savedatafile.empty()) return;
    std::string filepath = fs::absolute(args.savedatafile).lexically_normal().string();
    if (!ends_with_nocase(filepath, ".jsondb")) {
        filepath += ".jsondb";
        // The setting gets the same suffix as the local path, so later users of args.savedatafile
        // name the same file: "saves" becomes "saves.jsondb" in both.
        args.savedatafile += ".jsondb";
    }
    // A kill during a save can leave the temporary copy of the store behind.
    for (auto &stale : remove_stale_atomic_temps(filepath)) utfprint("Removed leftover temporary file '" + stale + "'.");
    std::error_code ec;
    if (fs::exists(filepath, ec)) {
        std::string raw;
        json obj;
        if (!read_whole_file(filepath, raw)) {
            utfprint("Failed to access savedatafile '" + filepath + "': cannot read the file");
            return;
        }
        // A file with other content is left untouched on disk, and the store is not set from it.
        if (!json_try_parse(raw, obj) || !obj.is_object()) {
            utfprint("Failed to access savedatafile '" + filepath + "': the file does not hold a JSON object");
            return;
        }
        savedata_obj.set(std::move(obj));
        utfprint("Loaded existing savedatafile at '" + filepath + "'.");
        return;
    }
    fs::path parent = fs::path(filepath).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::string err;
    if (ec) {
        utfprint("Failed to create savedatafile '" + filepath + "': " + ec.message());
        return;
    }
    // The store is set to an empty object only after the file exists on disk.
    if (!write_file_atomic(filepath, "{}", 0644, &err)) {
        utfprint("Failed to create savedatafile '" + filepath + "': " + err);
        return;
    }
    savedata_obj.set(json::object());
    utfprint("File '" + filepath + "' did not exist. Created new savedatafile.");
}

void load_preloaded_story() {
    const std::string &story = args.preloadstory;
    if (story.empty()) return;
    std::error_code ec;
    std::string bytes;
    bool ok = false;
    // The setting is first tried as a file name; only when no regular file has that name is its
    // text parsed as an object.
    if (fs::is_regular_file(story, ec)) {
        utfprint("Preloading saved story " + story + " into server...");
        ok = read_whole_file(story, bytes);
        if (!ok) utfprint("cannot read '" + story + "'");
    } else {
        utfprint("Preloading saved story as JSON into server...");
        json obj;
        std::string error;
        if (parse_object_literal(story, obj, error)) {
            // Written out again as JSON, so the server gets proper JSON whatever literal form the
            // setting used.
            bytes = json_dumps(obj);
            ok = true;
        } else if (!error.empty()) {
            utfprint(error);
        }
    }
    if (ok) {
        preloaded_story = bytes;
        utfprint("Saved story preloaded.");
    } else {
        utfprint("Warning: Saved story file invalid or not found. No story will be preloaded into server.");
    }
}

// Copies the page piece by piece and adds the link after each notice, so "A", notice, "B" gives
// "A", notice, link, "B". The search runs on the source text and resumes behind the hit, so
// inserted text is never scanned.
std::string insert_noscript_link(const std::string &page) {
    static const std::string notice = "Sorry, QuessaAI Lite requires Javascript to function.";
    static const std::string link =
        "<br>You can use <a class=\"color_blueurl\" href=\"/noscript\">Ombrel NoScript mode</a> instead.";
    std::string text = utf8_drop_invalid(page);
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(notice, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit + notice.size() - pos);
        out += link;
        pos = hit + notice.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

static bool read_page(const std::string &name, std::string &out) {
    return read_whole_file((fs::path(getdirpath()) / name).string(), out);
}

void load_served_pages(bool have_image_model) {
    std::string page;
    // Only this page is rewritten; the other two are stored byte for byte.
    if (read_page("lanthe.embd", page)) {
        embedded_qailite = insert_noscript_link(page);
        utfprint("Embedded QuessaAI Lite loaded.");
    } else {
        utfprint("Could not find QuessaAI Lite. Embedded QuessaAI Lite will not be available.");
    }
    if (read_page("obx_docs.embd", page)) {
        embedded_obx_docs = page;
        utfprint("Embedded API docs loaded.");
    } else {
        utfprint("Could not find Embedded Ombrel API docs.");
    }
    if (read_page("obx_sdui.embd", page)) {
        embedded_obx_sdui = page;
        // The page is stored with or without an image model; only the message depends on it.
        if (have_image_model) utfprint("Embedded SDUI loaded.");
    } else {
        utfprint("Could not find Embedded SDUI.");
    }
}
