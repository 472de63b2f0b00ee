/*
 * Turns the chat adapter setting into a JSON object or list kept in shared locked values.
 * load_chat_adapter clears both values, resolves the setting through read_chat_adapter_setting
 * (embedded object, file, name in the adapter folder, or literal text), then stores an object as
 * the adapter and an array as the list of candidates. autoguess_chat_adapter has to run after it,
 * since it matches a chat template against that list and installs the adapter of the first entry
 * that fits. model_chat_template gets such a template from the engine.
 */
#include "translate/adapters.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/console.h"
#include "common/objliteral.h"
#include "common/program_paths.h"
#include "common/utf8.h"
#include "engine/library.h"
#include "engine/textgen.h"

namespace fs = std::filesystem;

Locked<json> chatcompl_adapter_list;

// UTF-8 with every undecodable byte replaced by U+FFFD.
static std::string utf8_replace_invalid(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = utf8_decode_one(s, i, cp);
        // Advancing one byte keeps the loop moving, so two bad bytes in a row give two replacement
        // characters.
        if (len == 0) { utf8_append(out, 0xfffd); i++; continue; }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

static bool is_file(const fs::path &p) {
    // The error_code overload reports false instead of throwing, which matters because the setting
    // tried as a path may be a whole JSON literal.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

static bool accept(AdapterSource &src, json value) {
    if (!value.is_object() && !value.is_array()) return false;
    src.value = std::move(value);
    src.ok = true;
    return true;
}

AdapterSource read_chat_adapter_setting(const json &setting, const std::string &adapter_dir) {
    AdapterSource src;
    if (setting.is_object()) { // embedded by a settings file or template
        accept(src, setting);
        return src;
    }
    if (!setting.is_string()) return src;
    const std::string &text = setting.get_ref<const std::string &>();
    if (text.empty()) return src;

    fs::path file;
    std::error_code ec;
    if (is_file(text)) {
        file = text;
    } else if (!adapter_dir.empty() && fs::is_directory(adapter_dir, ec)) {
        std::string name = text;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) name += ".json";
        // filename() drops any folders, so "sub/alpaca" looks for "alpaca.json" directly in
        // adapter_dir.
        fs::path candidate = fs::path(adapter_dir) / fs::path(name).filename();
        if (is_file(candidate)) file = candidate;
    }

    // Once a file is found the outcome rests on it: a read or parse error is returned and the text
    // is not tried as a literal.
    if (!file.empty()) {
        src.path = fs::absolute(file, ec).lexically_normal().string();
        std::ifstream in(file, std::ios::binary);
        std::stringstream buf;
        if (in.is_open()) buf << in.rdbuf();
        if (!in.is_open() || in.bad()) {
            src.error = "Could not read " + src.path;
            return src;
        }
        try {
            accept(src, json::parse(utf8_replace_invalid(buf.str())));
        } catch (const json::exception &e) {
            src.error = e.what();
        }
        return src;
    }

    json value;
    if (parse_object_literal(text, value, src.error)) accept(src, std::move(value));
    return src;
}

std::string standard_adapter_dir() { return (fs::path(getdirpath()) / "obx_adapters").string(); }

void load_chat_adapter(const json &setting, const std::string &adapter_dir) {
    // Cleared before anything can fail, so an invalid or empty setting leaves no adapter from an
    // earlier load.
    chatcompl_adapter.set(json());
    chatcompl_adapter_list.set(json());
    if (setting.is_null() || (setting.is_string() && setting.get_ref<const std::string &>().empty())) return;

    AdapterSource src = read_chat_adapter_setting(setting, adapter_dir);
    if (!src.path.empty()) utfprint("Loading Chat Completions Adapter: " + src.path);
    if (!src.ok) {
        if (!src.error.empty()) utfprint(src.error);
        utfprint("Warning: Chat Completions Adapter invalid or not found.");
        return;
    }
    if (src.value.is_array()) chatcompl_adapter_list.set(src.value);
    else chatcompl_adapter.set(src.value);
    utfprint("Chat Completions Adapter Loaded");
}

json find_autoguess_entry(const json &list, const std::string &chat_template) {
    if (!list.is_array() || chat_template.empty()) return json();
    for (const auto &entry : list) {
        if (!entry.is_object()) continue;
        auto search = entry.find("search");
        if (search == entry.end() || !search->is_array()) continue;
        // Starts true, so an entry with an empty search list fits any non-empty template. The
        // first fit wins, which makes the list order matter.
        bool all = true;
        for (const auto &needle : *search)
            if (!needle.is_string() || chat_template.find(needle.get_ref<const std::string &>()) == std::string::npos) {
                all = false;
                break;
            }
        if (all) return entry;
    }
    return json();
}

void autoguess_chat_adapter(const std::string &chat_template) {
    json list = chatcompl_adapter_list.get();
    if (list.is_null()) return;
    json entry = find_autoguess_entry(list, chat_template);
    if (entry.is_object()) {
        json name = entry.value("name", json(""));
        utfprint("Chat completion heuristic: " + (name.is_string() ? name.get<std::string>() : json_dumps(name)));
        json adapter = entry.value("adapter", json());
        if (adapter.is_object()) chatcompl_adapter.set(adapter);
    }
    // Covers both no matching entry and a matching one whose adapter is not an object.
    if (chatcompl_adapter.get().is_null())
        utfprint("Chat template heuristics failed to identify chat completions format. Alpaca will be used.");
}

std::string model_chat_template() {
    if (!handle || !handle->get_chat_template) return "";
    const char *t = handle->get_chat_template();
    return t ? utf8_drop_invalid(t) : "";
}
