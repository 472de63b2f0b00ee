/*
 * Copies the program folder entry by entry into an empty folder, and clears old extraction folders
 * out of the temporary folder. unpack_to_dir checks the target before anything is written; its
 * copy helpers throw at the first failure, and it turns that into one message. The cleanup is more
 * tolerant: it narrows the candidates by kind, name, age and content, and a folder it cannot
 * remove is printed and passed over. The two halves share no changing state.
 */
#include "services/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "common/console.h"
#include "common/program_paths.h"

namespace fs = std::filesystem;

const char *const extract_prefix = "_obxextract_";

namespace {

// Folders nested deeper than this are taken for a link loop.
const int max_copy_depth = 64;
const double stale_age_s = 14400;

// Content, permission bits and time stamps of one file (links followed).
void copy_file_with_times(const fs::path &src, const fs::path &dst) {
    // With no copy option set, an existing target file is an error, so nothing is ever
    // overwritten.
    fs::copy_file(src, dst, fs::copy_options::none);
    struct stat st;
    if (stat(src.c_str(), &st) != 0) throw fs::filesystem_error("cannot read times", src, std::error_code(errno, std::generic_category()));
    // The mask drops the file type bits of st_mode and keeps the permission bits with set-user,
    // set-group and sticky.
    fs::permissions(dst, static_cast<fs::perms>(st.st_mode & 07777));
    // Access time first, then modification time, the order utimensat expects. They are set last
    // because writing the content would renew the modification time.
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
        throw fs::filesystem_error("cannot set times", dst, std::error_code(errno, std::generic_category()));
}

// Links to folders are followed and become real folders in the copy, so a link to a parent folder
// would recurse without end; depth stops that. Top-level folders start at 0, so depths 0 to 64 are
// copied and 65 throws.
void copy_tree(const fs::path &src, const fs::path &dst, int depth) {
    if (depth > max_copy_depth) throw std::runtime_error("folders nested too deep (a link loop?) at " + src.string());
    fs::create_directory(dst, src);
    for (const auto &e : fs::directory_iterator(src)) {
        fs::path to = dst / e.path().filename();
        if (e.is_directory()) copy_tree(e.path(), to, depth + 1);
        else copy_file_with_times(e.path(), to);
    }
}

// Whether `inner` is `outer` or lies inside it (both made canonical).
bool is_within(const fs::path &inner, const fs::path &outer) {
    // Compares whole path components, not characters: /opt/app2 is not inside /opt/app, while
    // /opt/app/x and /opt/app itself are.
    auto i = inner.begin(), o = outer.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Seconds since the epoch, or -1 when the entry cannot be examined. File systems that record no
// birth time give the time of the last status change instead.
double birth_time(const fs::path &p) {
    struct statx sx;
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) == 0) {
        if (sx.stx_mask & STATX_BTIME) return (double)sx.stx_btime.tv_sec;
        return (double)sx.stx_ctime.tv_sec;
    }
    return -1;
}

// The last check before a deletion: the name prefix alone is not enough, the folder must also hold
// files known from the program. One of the first three will do, but the last three count only
// together.
bool holds_markers(const fs::path &dir) {
    std::error_code ec;
    auto has = [&](const char *name) { return fs::is_regular_file(dir / name, ec); };
    return has("ombrel_default.dll") || has("ombrel_default.so") || has("lanthe.embd") ||
           (has("cublasLt64_11.dll") && has("cublas64_11.dll") && has("clblast.dll"));
}

} // namespace

void unpack_to_dir(const std::string &destpath, const UnpackReporter &report) {
    auto say = [&](UnpackNotice kind, const std::string &title, const std::string &message) {
        if (report) report(kind, title, message);
        else utfprint(message);
    };
    utfprint("Attempt to unpack Ombrel into directory...");
    std::error_code ec;
    fs::path program = getdirpath();
    fs::path dest = destpath;
    bool valid = !destpath.empty() && fs::is_directory(program, ec) && fs::is_directory(dest, ec) &&
                 fs::is_empty(dest, ec) && !ec;
    if (valid) {
        // A destination inside the program folder would copy into itself.
        fs::path p = fs::canonical(program, ec), d = fs::canonical(dest, ec);
        valid = !ec && !is_within(d, p);
    }
    if (!valid) {
        say(UnpackNotice::warning, "Invalid Selection",
            "The target folder is not empty or invalid. Please select an empty folder.");
        return;
    }
    say(UnpackNotice::info, "Unpack Starting",
        "Ombrel will be extracted to " + destpath + "\nThis process may take several seconds to complete.");
    try {
        // This packaging ships no compiled extension modules of a runtime: every entry is copied.
        for (const auto &e : fs::directory_iterator(program)) {
            fs::path to = dest / e.path().filename();
            if (e.is_directory()) copy_tree(e.path(), to, 0);
            else copy_file_with_times(e.path(), to);
        }
    } catch (const std::exception &e) {
        // Entries copied before the failure stay in the target, so another try needs an emptied or
        // different folder.
        say(UnpackNotice::error, "Error", std::string("An error occurred while unpacking: ") + e.what());
        return;
    }
    say(UnpackNotice::info, "Ombrel Unpack Success", "Ombrel successfully extracted to " + destpath);
}

void delete_stale_extract_dirs_beside(const std::string &own_dir, double now) {
    fs::path own = fs::path(own_dir).lexically_normal();
    // A path ending in a slash has an empty last component: "/tmp/_obxextract_a/" becomes
    // "/tmp/_obxextract_a" here, so that name is not empty.
    if (own.filename().empty()) own = own.parent_path();
    std::string name = own.filename().string();
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec || name.rfind(extract_prefix, 0) != 0) return;
    fs::path parent = own.parent_path();
    if (fs::canonical(parent, ec) != fs::canonical(temp, ec) || ec) return; // not an extraction folder
    for (const auto &e : fs::directory_iterator(parent)) {
        std::error_code sec;
        // Only real folders: a link is never followed, whatever it points to.
        if (!fs::is_directory(e.symlink_status(sec)) || sec) continue;
        std::string n = e.path().filename().string();
        if (n.rfind(extract_prefix, 0) != 0 || n == name) continue;
        double born = birth_time(e.path());
        // An unknown age counts as too young. With now at 20000, a folder born at 5600 is exactly
        // 14400 seconds old and stays; one born at 5599 goes on to the marker check.
        if (born < 0 || now - born <= stale_age_s) continue;
        if (!holds_markers(e.path())) continue;
        std::error_code rec;
        fs::remove_all(e.path(), rec);
        if (rec) utfprint("Failed to delete orphaned extraction folder " + e.path().string() + ": " + rec.message());
        else utfprint("Deleted orphaned extraction folder: " + e.path().string());
    }
}

void delete_stale_extract_dirs() { delete_stale_extract_dirs_beside(getdirpath(), (double)time(nullptr)); }
