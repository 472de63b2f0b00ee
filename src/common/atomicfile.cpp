/*
 * Replaces files so that a reader of the path finds the old content or the new, never a part.
 * write_file_atomic fills a temporary file beside the target and renames it over the path as its
 * last step; a process killed before that leaves the temporary behind, and
 * remove_stale_atomic_temps finds it by the same infix and random length.
 */
#include "common/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

// Reads errno, so nothing that may change it can run between the failed call and this one.
static bool fail(std::string *err, const std::string &what) {
    if (err) *err = what + ": " + strerror(errno);
    return false;
}

static const char atomic_temp_infix[] = ".tmp";
static constexpr size_t atomic_temp_random = 6; // the XXXXXX of mkstemp

bool write_file_atomic(const std::string &path, const std::string &data, mode_t mode, std::string *err) {
    // In the target's own directory, since rename cannot cross file systems.
    std::string tmpl = path + atomic_temp_infix + std::string(atomic_temp_random, 'X');
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return fail(err, "[Errno " + std::to_string(errno) + "] cannot write '" + path + "'");
    std::string tmp = name.data();
    auto abandon = [&](const std::string &what) {
        // close and unlink may overwrite the errno that fail reports.
        int saved = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = saved;
        return fail(err, what);
    };
    // mkstemp creates the file for its owner only; fchmod sets the mode without the umask.
    if (fchmod(fd, mode) != 0) return abandon("cannot set the mode of '" + path + "'");
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop goes on from `done`; an interrupted
        // call is repeated.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("cannot write '" + path + "'");
        }
        done += (size_t)n;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (fsync(fd) != 0) return abandon("cannot flush '" + path + "'");
    if (close(fd) != 0) {
        unlink(tmp.c_str());
        return fail(err, "cannot close '" + path + "'");
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return fail(err, "cannot replace '" + path + "'");
    }
    return true;
}

// A write still in progress has a matching file too, so call this when none is running for the
// path.
std::vector<std::string> remove_stale_atomic_temps(const std::string &path) {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    fs::path target(path);
    std::string prefix = target.filename().string() + atomic_temp_infix;
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // For "a.json" the prefix "a.json.tmp" has 10 characters, so only names of 16 go on.
        if (name.size() != prefix.size() + atomic_temp_random || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool ours = std::all_of(name.begin() + long(prefix.size()), name.end(),
                                [](char c) { return isalnum((unsigned char)c) != 0; });
        // Kept apart from `ec`, so that a failure on one entry does not end the loop.
        std::error_code kind_ec;
        if (!ours || !it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (fs::remove(it->path(), kind_ec)) removed.push_back(it->path().string());
    }
    return removed;
}

bool read_whole_file(const std::string &path, std::string &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    // An empty file passes with empty text, as only a read error sets bad(); on failure `out`
    // stays unchanged.
    if (f.bad()) return false;
    out = ss.str();
    return true;
}
