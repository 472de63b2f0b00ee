// Fetching CLIP's merges table: download beside the program, digest check,
// and the console lines that say what happened.
#include "services/clip_merges.h"

#include <cstdlib>
#include <filesystem>

#include "common/console.h"
#include "common/program_paths.h"
#include "engine/records.h"
#include "services/download.h"

namespace {

// The table as OpenAI's CLIP release publishes it, at one fixed commit, and
// the SHA-256 of that file (its unpacked text is
// 67603cfda2e032ad77b5f8808af37789d590db664b26df8705d2bf8b3c553fc8).
const char *published_url = "https://raw.githubusercontent.com/openai/CLIP/"
                            "3bee28119e6b28e75b82b811b87b56935314e6a5/clip/bpe_simple_vocab_16e6.txt.gz";
const char *published_sha256 = "924691ac288e54409236115652ad4aa250f48203de50a9e4722a6ecd48d6804a";
// The file is about 1.3 MB; a few bytes are an error page, never the table.
const long long min_size = 1024;

// Tests serve the table from 127.0.0.1; nothing else sets the variable.
std::string clip_merges_url() {
    const char *v = getenv("OBX_TEST_CLIP_MERGES_URL");
    return v && *v ? v : published_url;
}

} // namespace

bool fetch_clip_merges() {
    const std::string url = clip_merges_url();
    const std::string file = getdirpath() + "/" + OBX_CLIP_MERGES_DOWNLOAD_FILE;
    auto by_hand = [&] {
        utfprint("Without network, download " + url + " by hand and place it beside the program as " + file +
                 " (or name a merges table file with --sdclipmerges).");
        return false;
    };
    utfprint("The image model needs CLIP's merges table: fetching it once into " + file);
    if (!downloader_internal(url, file, true, min_size)) {
        utfprint("Could not fetch CLIP's merges table from " + url + ".");
        return by_hand();
    }
    const std::string actual = file_sha256(file);
    if (actual != published_sha256) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        utfprint(file + " does not match the SHA-256 digest of CLIP's published merges table (got " +
                 (actual.empty() ? std::string("an unreadable file") : actual) + ") and was deleted.");
        return by_hand();
    }
    utfprint("CLIP's merges table is in place (SHA-256 checked).");
    return true;
}
