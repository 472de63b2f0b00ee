// The start-up rules for configured model files.
#include "engine/model_files.h"

#include <filesystem>

#include "common/console.h"
#include "common/utf8.h"

namespace fs = std::filesystem;

// An empty path counts as missing, and a failed lookup gives false instead of throwing.
bool path_exists(const std::string &p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

std::string absolute_path(const std::string &p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    // The clean-up is purely textual: "/a/../b" becomes "/b" without following symbolic links.
    return ec ? p : a.lexically_normal().string();
}

// Only the last extension goes: "dir/a.b.gguf" gives "a.b".
std::string stem_of(const std::string &p) { return fs::path(p).stem().string(); }

bool model_file_present(const std::string &path, bool ignore_missing, const std::string &ignore_note,
                        const std::string &fatal) {
    if (path_exists(path)) return true;
    // Must not return: otherwise a fatal miss would fall through to the skip below.
    if (!ignore_missing) exit_with_error(2, fatal);
    if (!ignore_note.empty()) utfprint(ignore_note);
    return false;
}

std::string model_display_name(const std::string &path) { return sanitize_string(stem_of(path)); }

void report_model_load(const std::string &what, bool ok) {
    utfprint("Load " + what + " OK: " + (ok ? "True" : "False"));
}
