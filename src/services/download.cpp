/*
 * Downloads files with whichever command-line downloader is installed, and computes file digests.
 * downloader_internal settles the address and the name, keeps an existing file that is large
 * enough, and otherwise tries the programs in table order. Each writes to a hidden part file,
 * which gets the final name only after a successful exit and a size check, so a broken download
 * does not pass for a finished one. download_model_from_url filters addresses before calling it.
 * Content is not verified on the way; a caller that knows the digest compares it through
 * file_sha256.
 */
#include "services/download.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/console.h"
#include "common/subprocess.h"

namespace fs = std::filesystem;

// Page links of the model hub ("/blob/main/") are turned into file links.
static const char *model_hub_prefix = "https://huggingface.co/";

static bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

static bool starts_with(const std::string &s, const std::string &head) { return s.rfind(head, 0) == 0; }

// Size of a regular file, or -1.
static long long file_size(const std::string &name) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (long long)st.st_size;
}

// Cuts the query and fragment, then takes what follows the last slash: "a/b/model.gguf?x=1" gives
// "model.gguf". A trailing slash, a dot name, a backslash or a control character gives "", which
// callers must treat as a refusal.
std::string download_file_name(const std::string &url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    std::string name = u.substr(u.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) return "";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "";
    return name;
}

namespace {

// `arguments` is a plain function pointer, so the lambdas in the table cannot capture anything.
// The list it returns starts with the program name, as argv does.
struct Downloader {
    const char *program;
    std::vector<std::string> (*arguments)(const std::string &file, const std::string &url);
};

// The order is the order of preference; a later entry runs only when the earlier ones are not
// installed or failed.
const Downloader downloaders[] = {
    {"aria2c",
     [](const std::string &file, const std::string &url) {
         return std::vector<std::string>{"aria2c", "-x", "16", "-s", "16", "--summary-interval=30",
                                         "--console-log-level=error", "--log-level=error",
                                         "--download-result=default", "--allow-overwrite=true",
                                         "--file-allocation=none", "-o", file, url};
     }},
    // -g: brackets and braces in an address are taken literally, never as a
    // pattern that would fetch many files.
    {"curl",
     [](const std::string &file, const std::string &url) {
         // -f turns an HTTP error status into a failing exit instead of a saved error page, and -L
         // follows redirects. The "o" must stay last in its group, since the next argument is its
         // file name.
         return std::vector<std::string>{"curl", "-g", "-fLo", file, url};
     }},
    {"wget",
     [](const std::string &file, const std::string &url) {
         return std::vector<std::string>{"wget", "-O", file, url};
     }},
};

// For the failure message only: arguments are joined without quoting, so the text is not fit to be
// run by a shell.
std::string command_text(const std::vector<std::string> &argv) {
    std::string s;
    for (auto &a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Best effort: with an error_code the removals do not throw, and the result is ignored.
void remove_partial(const std::string &part) {
    std::error_code ec;
    fs::remove(part, ec);
    fs::remove(part + ".aria2", ec); // aria2c's resume notes
}

} // namespace

std::optional<std::string> downloader_internal(const std::string &input_url, const std::string &output_filename,
                                               bool capture_output, long long min_file_size,
                                               const std::atomic<bool> *cancel) {
    std::string url = input_url;
    if (starts_with(url, model_hub_prefix)) {
        size_t at = url.find("/blob/main/");
        // 11 is the length of "/blob/main/": "org/repo/blob/main/x.gguf" becomes
        // "org/repo/resolve/main/x.gguf".
        if (at != std::string::npos) url.replace(at, 11, "/resolve/main/");
    }
    std::string name = output_filename == "auto" ? download_file_name(url) : output_filename;
    if (name.empty()) {
        utfprint("Cannot download " + url + ": the address does not end with a usable file name.");
        return std::nullopt;
    }
    // The size must exceed the minimum: with 1024, a file of exactly 1024 bytes is fetched again.
    // A missing file counts as -1.
    if (file_size(name) > min_file_size) {
        utfprint(name + " already exists, using existing file.");
        return name;
    }
    utfprint("Downloading " + url);

    // A name of our own beside the final one: hidden, and never one the address chose.
    const fs::path target(name);
    // += appends without a slash, so "dir/model.gguf" becomes "dir/.model.gguf.obxpart". Staying
    // in the target's folder keeps the later rename within one file system.
    fs::path part_path = target.parent_path() / ".";
    part_path += target.filename().string() + ".obxpart";
    const std::string part = part_path.string();
    for (const Downloader &d : downloaders) {
        // Checked before each program; otherwise a cancelled download would start over with the
        // next one.
        if (cancel && cancel->load()) break;
        if (find_on_path(d.program).empty()) continue;
        // Clears what an earlier run left behind, so that the size check below cannot measure an
        // old file.
        remove_partial(part);
        std::vector<std::string> argv = d.arguments(part, url);
        SubprocessOptions opts;
        opts.die_with_parent = true;
        opts.cancel = cancel;
        opts.max_output = 64 * 1024;
        if (!capture_output) {
            opts.on_output = [](const char *data, size_t n, bool is_err) {
                console_write(std::string(data, n), is_err); // the downloader's own progress
                return true;
            };
        }
        SubprocessResult r = run_subprocess(argv, opts);
        long long got = file_size(part);
        if (r.ok() && got > min_file_size) {
            std::error_code ec;
            // The rename replaces a too small file of that name in one step, so readers see either
            // the old file or the complete new one.
            fs::rename(part, name, ec);
            fs::remove(part + ".aria2", ec);
            if (!ec) return name;
            utfprint(std::string(d.program) + " failed: cannot rename the download to " + name + ": " + ec.message());
        } else if (r.ok()) {
            utfprint(std::string(d.program) + " failed: the downloaded file is missing or too small (" +
                     std::to_string(got < 0 ? 0 : got) + " bytes)");
        } else {
            // The order matters: the exit code and the signal mean something only for a program
            // that started and was not stopped from here.
            std::string why = !r.started ? r.error
                              : r.stopped ? "stopped"
                              : r.exit_code >= 0 ? "returned non-zero exit status " + std::to_string(r.exit_code)
                                                 : "ended by signal " + std::to_string(r.term_signal);
            utfprint(std::string(d.program) + " failed: Command '" + command_text(argv) + "' " + why);
        }
        remove_partial(part);
    }
    utfprint("Could not find suitable download software, or all download methods failed. Please install aria2, "
             "curl, or wget.");
    return std::nullopt;
}

std::optional<std::string> download_model_from_url(const std::string &url,
                                                   const std::vector<std::string> &permitted_types,
                                                   long long min_file_size) {
    if (url.empty()) return std::nullopt;
    std::string u = url;
    // 14 is the length of "?download=true". It has to go before the type check, which looks at the
    // end of the address: "model.gguf?download=true" would not match ".gguf".
    if (ends_with(u, "?download=true")) u.resize(u.size() - 14);
    if (!starts_with(u, "http://") && !starts_with(u, "https://")) return std::nullopt;
    // An empty list of types permits nothing, and the comparison is case-sensitive.
    bool permitted = false;
    for (auto &t : permitted_types) permitted = permitted || ends_with(u, t);
    if (!permitted) return std::nullopt;
    return downloader_internal(u, "auto", false, min_file_size);
}

// Hashes in blocks of 64 KiB, so the file's size does not matter for memory. Any failure gives "",
// which cannot equal a real digest of 64 hex digits.
std::string file_sha256(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool good = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buf[65536];
    size_t n;
    while (good && (n = fread(buf, 1, sizeof buf, f)) > 0) good = EVP_DigestUpdate(ctx, buf, n) == 1;
    // fread also returns 0 on a read error; without this test the digest of a partly read file
    // would pass as the whole one.
    good = good && !ferror(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    good = good && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    fclose(f);
    if (!good) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        // High half first: the byte 0xA7 becomes "a7".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}
