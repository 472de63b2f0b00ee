// The program directory: resolved from /proc/self/exe, from argv[0], or set by hand.
#include "common/program_paths.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

// Both stay empty until set; a non-empty directory_override wins in both lookups.
static std::string invocation, directory_override;

void set_program_invocation(const std::string &argv0) { invocation = argv0; }
void set_program_directory(const std::string &dir) { directory_override = dir; }

std::string getdirpath() {
    if (!directory_override.empty()) return directory_override;
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::current_path().string();
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

std::string getabspath() {
    if (!directory_override.empty()) return directory_override;
    // A bare name came from a PATH search and tells nothing about the directory.
    if (invocation.empty() || invocation.find('/') == std::string::npos) return getdirpath();
    // "./bin/x" started in /opt gives /opt/bin, with symbolic links left unresolved.
    return fs::absolute(invocation).lexically_normal().parent_path().string();
}

bool file_exists(const std::string &name) {
    std::error_code ec;
    // With ec, a failed lookup returns false instead of throwing.
    return fs::exists(fs::path(getdirpath()) / name, ec);
}
