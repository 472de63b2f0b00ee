/*
 * Saves the settings to JSON files and applies such files to a settings record, with different
 * precedence for each way in. At launch, load_config_cli writes to the global args, and flags from
 * the command line win over the file. On a reload, reload_new_config and reload_from_new_args
 * write to the record they are given, and protected keys keep the values it already has. Both ways
 * first gather the permitted keys in a separate object and pass only that on to
 * settings_update_from_json.
 */
#include "settings/configfile.h"

#include <algorithm>
#include <stdexcept>

#include "common/atomicfile.h"
#include "common/console.h"
#include "common/utf8.h"

std::vector<std::string> launch_command_line;

// The comparison ignores case and looks only at the end: "Model.OBXS" qualifies, and so does an
// address ending in ".obxt?download=true".
bool names_settings_file(const std::string &value) {
    std::string v = value;
    for (auto &c : v) c = (char)std::tolower((unsigned char)c);
    for (const char *e : {".obxs", ".obxt", ".obxs?download=true", ".obxt?download=true"})
        if (v.ends_with(e)) return true;
    return false;
}

// Works on its own copy, so the running settings are untouched. The backend choices are cleared
// because load_config_cli calls its chooser for a template only when args holds none of usecublas,
// usevulkan and useclblast.
json convert_args_to_template(json savdict) {
    savdict["istemplate"] = true;
    savdict["gpulayers"] = -1;
    savdict["threads"] = -1;
    savdict["hordekey"] = "";
    savdict["hordeworkername"] = "";
    savdict["sdthreads"] = 0;
    savdict["ttsthreads"] = 0;
    for (const char *k : {"password", "ssl", "useclblast", "usecublas", "usevulkan", "usecpu", "tensor_split",
                          "draftgpusplit", "config"})
        savdict[k] = nullptr;
    savdict.erase("rpc"); // the workers' addresses belong to one network
    savdict["usemmap"] = false;
    savdict["usemlock"] = false;
    savdict["debugmode"] = 0;
    return savdict;
}

bool save_config_cli(const std::string &filename, bool template_) {
    json savdict = settings_to_json(args);
    if (template_) savdict = convert_args_to_template(savdict);
    // An empty name writes nothing and still counts as success.
    if (filename.empty()) return true;
    std::string filenamestr = str_strip(filename);
    const std::string ext = template_ ? ".obxt" : ".obxs";
    // The ending depends on the kind being saved: "my" becomes "my.obxs", while "my.obxs" saved as
    // a template becomes "my.obxs.obxt".
    if (!filenamestr.ends_with(ext)) filenamestr += ext;
    std::string err;
    // The file can hold passwords and the horde key: owner access only.
    if (!write_file_atomic(filenamestr, json_dumps(savdict), 0600, &err)) {
        utfprint("Failed to save configuration file " + filenamestr + ": " + err);
        return false;
    }
    utfprint("");
    utfprint("Saved configuration file as " + filenamestr);
    utfprint("It can be loaded with --config [filename] in future.");
    return true;
}

// Reports a failure through err and the return value instead of throwing. After a failure out may
// still hold parsed JSON of another type, such as an array, so callers must check the result
// first.
bool read_settings_object(const std::string &filename, json &out, std::string &err) {
    std::string raw;
    if (!read_whole_file(filename, raw)) {
        err = "cannot read '" + filename + "'";
        return false;
    }
    try {
        out = json::parse(utf8_drop_invalid(raw));
    } catch (const std::exception &e) {
        err = e.what();
        return false;
    }
    if (!out.is_object()) {
        err = "'" + filename + "' does not hold a JSON object";
        return false;
    }
    return true;
}

bool load_config_cli(const std::string &filename, void (*choose_backend)()) {
    utfprint("Loading .obxs configuration file...");
    json config;
    std::string err;
    if (!read_settings_object(filename, config, err)) return false;
    // Cleared first, so that the test below reflects this file and not a template loaded earlier.
    args.istemplate = false;
    json take = json::object();
    for (auto &[key, value] : config.items()) {
        const std::string flag = "--" + key;
        // A setting given as a flag at launch outranks the file: with "--threads" on the command
        // line, the file's "threads" is skipped. "config" is skipped without a message, since
        // naming the file is no override.
        if (std::find(launch_command_line.begin(), launch_command_line.end(), flag) != launch_command_line.end()) {
            if (key != "config") utfprint("Overriding Config Value: " + key);
            continue;
        }
        take[key] = value;
    }
    settings_update_from_json(args, take);
    if (args.istemplate) {
        utfprint("");
        utfprint("A .obxt template was selected from CLI...");
        if (!args.usecublas && !args.usevulkan && !args.useclblast) {
            utfprint("Automatically selecting your backend...");
            if (choose_backend) choose_backend();
        }
    }
    return true;
}

// Keys that a reload may not change. The API password is not among them, because a reload may set
// a new one; reload_from_new_args treats it separately.
bool is_protected_setting(const std::string &key) {
    static const char *const keys[] = {"remotetunnel", "showgui", "port",     "host",      "port_param",
                                       "admin",        "adminpassword", "admindir", "ssl", "nocertify",
                                       "benchmark",    "prompt",  "config"};
    for (const char *k : keys)
        if (key == k) return true;
    return false;
}

// An exception while applying the settings is printed and goes no further, and the resets at the
// end run either way. The supervisor also calls this with the default settings when the target is
// a bare model file, and sets model_param itself afterwards.
void reload_from_new_args(const json &newargs, Settings &rec) {
    try {
        rec.istemplate = false;
        json take = json::object();
        for (auto &[key, value] : newargs.items())
            if (!is_protected_setting(key)) take[key] = value;
        // The API password stays unless the new settings set one: a reload to a
        // bare model or a file saved without it must not open the protected routes.
        auto pw = take.find("password");
        // Null, an empty string and a value of another type all count as no password and are
        // removed, so the one in rec stays.
        if (pw != take.end() && !(pw->is_string() && !pw->get<std::string>().empty())) take.erase(pw);
        settings_update_from_json(rec, take);
    } catch (const std::exception &e) {
        utfprint(std::string("Reload New Config Failed: ") + e.what());
    }
    // A reloaded engine never runs a direct mode and never opens a browser.
    rec.showgui = false;
    rec.benchmark = std::nullopt;
    rec.prompt = "";
    rec.config = std::nullopt;
    rec.launch = false;
}

// When the file cannot be used, rec stays exactly as it was, and the supervisor starts the next
// engine with the previous settings.
void reload_new_config(const std::string &filename, Settings &rec) {
    json config;
    std::string err;
    if (!read_settings_object(filename, config, err)) {
        utfprint("Reload New Config Failed: " + err);
        return;
    }
    reload_from_new_args(config, rec);
}
