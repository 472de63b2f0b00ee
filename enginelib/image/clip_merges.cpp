// The CLIP merges table: the lookup over its sources, and the reader for
// plain and gzip-compressed table files (zlib reads both).
#include "image/clip_merges.h"

#include <sys/stat.h>
#include <zlib.h>

#include "engine/records.h"
#include "image/sd_checkpoint.h"

namespace {

// A real table has under 50000 entries (about 1.7 MB unpacked); anything far
// past either is not one.
constexpr size_t kMaxEntries = 1000000;
// Tested before each read, so the text can end up to 65535 bytes past it; reading then stops
// without an error.
constexpr size_t kMaxBytes = 64u << 20;

std::string named_file;

bool file_exists(const std::string &p) {
    // stat follows symbolic links, so a link to a table counts, while a directory of that name
    // does not.
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void set_clip_merges_file(const std::string &path) { named_file = path; }

bool read_merges_file(const std::string &path, std::vector<std::string> &merges, std::string &err) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot open " + path;
        return false;
    }
    std::string text;
    char buf[65536];
    int n = 0;
    while (text.size() < kMaxBytes && (n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    int code = Z_OK;
    const char *why = gzerror(f, &code);
    // A cut or damaged gzip stream ends in an error, not a short table.
    const bool bad = n < 0 || (code != Z_OK && code != Z_STREAM_END);
    // The text behind why belongs to f, so it is copied into err before gzclose frees it.
    if (bad) err = "cannot read " + path + ": " + (code == Z_ERRNO ? "read error" : why);
    gzclose(f);
    if (bad) return false;
    // Cleared only after a good read: on failure the caller's table is left as it was.
    merges.clear();
    // Blank lines and a missing final newline are both fine: "a b\r\n\nc d" breaks at 4, 5 and the
    // end (9), and gives "a b" and "c d".
    for (size_t at = 0; at < text.size() && merges.size() < kMaxEntries;) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) merges.push_back(std::move(line));
        at = nl + 1;
    }
    // An empty file also succeeds, with no entries; ClipTokenizer::init compares the count with
    // what the vocabulary needs.
    return true;
}

MergesLookup find_clip_merges(const Checkpoint &ck, const std::string &executable_path,
                              std::vector<std::string> &merges, std::string &err) {
    if (!ck.merges().empty()) {
        merges = ck.merges();
        return MergesLookup::found;
    }
    // A named file is final: if it can't be read the lookup fails with that reason and does not
    // fall back to the files beside the program.
    if (!named_file.empty())
        return read_merges_file(named_file, merges, err) ? MergesLookup::found : MergesLookup::failed;
    const std::string beside = beside_program(executable_path, kClipMergesFile);
    const std::string fetched = beside_program(executable_path, OBX_CLIP_MERGES_DOWNLOAD_FILE);
    // The first file that exists decides, so an unreadable one beside the program gives failed
    // even when the fetched copy is good.
    for (const std::string &p : {beside, fetched})
        if (file_exists(p)) return read_merges_file(p, merges, err) ? MergesLookup::found : MergesLookup::failed;
    err = "no CLIP merges table: " + ck.path() + " carries none, no table file was named, " + beside +
          " does not exist and neither does " + fetched +
          ". The table is the BPE merges list of OpenAI's CLIP tokenizer (" OBX_CLIP_MERGES_DOWNLOAD_FILE
          " from the CLIP release, gzipped or unpacked); place it beside the program";
    return MergesLookup::missing;
}
