/*
 * Serves the two admin requests from one directory, args.admindir: listing its configuration
 * files, and handing a chosen name to global_memory as the restart target. The handlers check the
 * password and pass the outcome down as a flag, so a refusal still goes out with status 200, as an
 * empty list or as success false. A reload reads the directory afresh and takes nothing from an
 * earlier listing.
 */
#include "server/admin.h"

#include <algorithm>
#include <filesystem>

#include "common/console.h"
#include "common/global_memory.h"
#include "common/utf8.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

static bool admin_ready(bool authorized) {
    // The error code overload makes a missing or unreadable directory count as not ready instead
    // of throwing.
    std::error_code ec;
    return args.admin && !args.admindir.empty() && fs::is_directory(args.admindir, ec) && authorized;
}

static std::vector<std::string> admin_files(bool any_case) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(args.admindir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        std::string name = e.path().filename().string();
        // Lower case serves the suffix test alone; the name keeps its spelling, because the reload
        // looks it up on disk.
        std::string test = any_case ? str_lower(name) : name;
        if (test.ends_with(".obxs") || test.ends_with(".obxt") || test.ends_with(".gguf")) names.push_back(name);
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

json admin_list_options(bool authorized) {
    if (!admin_ready(authorized)) return json::array();
    return admin_files(false);
}

json admin_reload_config(bool authorized, const std::string &body) {
    json fail = {{"success", false}};
    if (!global_memory || !admin_ready(authorized)) return fail;
    json b;
    if (!json_try_parse(body, b) || !b.is_object() || !b.contains("filename") || !b["filename"].is_string())
        return fail;
    std::string filename = b["filename"].get<std::string>();
    auto names = admin_files(true);
    // Only a name straight from the directory listing is accepted, so no path can sneak in.
    if (std::find(names.begin(), names.end(), filename) == names.end()) return fail;
    std::error_code ec;
    if (!fs::exists(fs::path(args.admindir) / filename, ec)) return fail;
    utfprint("Admin: Received request to reload config to " + filename);
    global_memory->set_restart_target(filename);
    return {{"success", true}};
}

static bool admin_authorized(const ObxServerRequestHandler &h) {
    // With no admin password set, every request counts as authorized.
    return !args.adminpassword || h.check_header_password(*args.adminpassword);
}

void serve_admin_list(ObxServerRequestHandler &h) { h.send_json(200, admin_list_options(admin_authorized(h))); }
void serve_admin_reload(ObxServerRequestHandler &h) {
    h.send_json(200, admin_reload_config(admin_authorized(h), h.body));
}
