// Fetching CLIP's merges table from a table host on 127.0.0.1 (never the
// published address): the right file is kept beside the program, wrong bytes
// are deleted and said, a failed download gives the address to fetch it by
// hand; and the real program with the real engine fetches it once for a
// checkpoint that carries none.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/program_paths.h"
#include "engine/records.h"
#include "services/clip_merges.h"
#include "services/fake_http.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

const std::string table_path = std::string("/clip/") + OBX_CLIP_MERGES_DOWNLOAD_FILE;

// Serves the table's path with `body` and `status`; anything else is 404.
struct TableHost {
    std::string body;
    int status = 200;
    fake::Server server{[this](const fake::Request &r) {
        fake::Reply rep;
        rep.content_type = "application/gzip";
        if (r.path == table_path) {
            rep.body = body;
            rep.status = status;
        } else {
            rep.status = 404;
        }
        return rep;
    }};
    std::string url() const { return server.url(table_path); }
};

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The fetch in this process, with the program folder a fresh one, curl as
// the only downloader and the table's address `url`.
struct FetchRun {
    obxtest::TempDir program;
    fake::ToolDir tools{{"curl"}};
    fake::ScopedEnv path{"PATH", tools.path};
    fake::ScopedEnv address;
    bool ok = false;
    std::string out;
    explicit FetchRun(const std::string &url) : address("OBX_TEST_CLIP_MERGES_URL", url) {
        set_program_directory(program.path);
        testing::internal::CaptureStdout();
        ok = fetch_clip_merges();
        out = testing::internal::GetCapturedStdout();
        set_program_directory("");
    }
};

// The real program in a folder of its own (the engine library and the ggml
// libraries linked in from the build), so that what it fetches lands there.
struct RealProgramDir {
    obxtest::TempDir dir;
    fake::ToolDir tools{{"curl"}};
    RealProgramDir() {
        fs::copy_file(obxtest::bin_dir() + "/ombrel", dir.file("ombrel"));
        fs::permissions(dir.file("ombrel"), fs::perms::owner_all);
        for (auto &e : fs::directory_iterator(obxtest::bin_dir())) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".so") && (name.starts_with("lib") || name == "ombrel_default.so"))
                fs::create_symlink(e.path(), dir.file(name));
        }
    }
    std::map<std::string, std::string> env(const std::string &url) const {
        return {{"OBX_TEST_CLIP_MERGES_URL", url}, {"PATH", tools.path}};
    }
    std::vector<std::string> argv(int port) const {
        return {dir.file("ombrel"), "--sdmodel", obxtest::tiny_sd_safetensors(), "--sdthreads", "1",
                "--skiplauncher", "--port", std::to_string(port)};
    }
};

} // namespace

TEST(ClipMergesFetch, TheCheckedTableIsKeptBesideTheProgram) {
    const std::string table = obxtest::clip_merges_table();
    if (table.empty()) GTEST_SKIP() << "CLIP's merges table is not among the shared test data";
    TableHost host{obxtest::read_file(table)};
    FetchRun run(host.url());
    EXPECT_TRUE(run.ok) << run.out;
    EXPECT_EQ(files_in(run.program.path), std::vector<std::string>{OBX_CLIP_MERGES_DOWNLOAD_FILE});
    EXPECT_EQ(obxtest::read_file(run.program.file(OBX_CLIP_MERGES_DOWNLOAD_FILE)), host.body);
    EXPECT_EQ(host.server.count(table_path), 1u);
    EXPECT_TRUE(has(run.out, "CLIP's merges table is in place (SHA-256 checked).")) << run.out;
}

// Nothing is left in the program folder, and the console says what went
// wrong and where to fetch the table by hand.
TEST(ClipMergesFetch, FailuresLeaveNothingAndGiveTheAddress) {
    const std::string almost = [] {
        // CLIP's table with one byte changed when it is at hand, else other bytes of about its size
        const std::string table = obxtest::clip_merges_table();
        std::string b = table.empty() ? std::string(1356917, 'x') : obxtest::read_file(table);
        b[b.size() / 2] ^= 1;
        return b;
    }();
    TableHost wrong{almost}, missing{"", 404};
    const std::string refused = "http://127.0.0.1:" + std::to_string(obxtest::free_port()) + table_path;
    const struct Case {
        std::string url;
        const char *why;
    } cases[] = {
        {wrong.url(), "does not match the SHA-256 digest of CLIP's published merges table"},
        {missing.url(), "Could not fetch CLIP's merges table from "},
        {refused, "Could not fetch CLIP's merges table from "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        FetchRun run(c.url);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(files_in(run.program.path).empty());
        EXPECT_TRUE(has(run.out, c.why)) << run.out;
        EXPECT_TRUE(has(run.out, "download " + c.url + " by hand and place it beside the program as " +
                                     run.program.file(OBX_CLIP_MERGES_DOWNLOAD_FILE)))
            << run.out;
    }
    EXPECT_TRUE(has(FetchRun(wrong.url()).out, "and was deleted."));
}

// A checkpoint without a table: the first start fetches CLIP's table into the
// program folder and loads; the next start finds it there and asks no one.
TEST(ClipMergesFetch, RealProgramFetchesTheTableOnceAndLoads) {
    const std::string table = obxtest::clip_merges_table();
    if (table.empty()) GTEST_SKIP() << "CLIP's merges table is not among the shared test data";
    TableHost host{obxtest::read_file(table)};
    RealProgramDir program;
    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        const int port = obxtest::free_port();
        obxtest::Process proc(program.argv(port), program.env(host.url()), program.dir.path);
        const bool up = obxtest::wait_until(
            [&] {
                return !proc.alive() ||
                       obxtest::http("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/extra/version", "", {},
                                     2)
                               .status == 200;
            },
            120);
        ASSERT_TRUE(up && proc.alive()) << proc.log();
        const std::string log = proc.log();
        EXPECT_TRUE(has(log, "Load Image Model OK: True")) << log;
        EXPECT_EQ(has(log, "no CLIP merges table"), start == 1) << log;
        EXPECT_EQ(obxtest::read_file(program.dir.file(OBX_CLIP_MERGES_DOWNLOAD_FILE)), host.body);
        EXPECT_EQ(host.server.count(table_path), 1u);
    }
}

// Without the table and without network the start ends as any failed image
// load does (exit 3), after the engine's message and the address to fetch
// the table by hand.
TEST(ClipMergesFetch, RealProgramWithoutNetworkSaysWhereTheTableIs) {
    RealProgramDir program;
    const std::string refused = "http://127.0.0.1:" + std::to_string(obxtest::free_port()) + table_path;
    const obxtest::RunResult r = obxtest::run(program.argv(obxtest::free_port()), "", 120, program.env(refused));
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    const std::string out = r.out + r.err;
    for (const std::string &line : {std::string("no CLIP merges table"),
                                   "download " + refused + " by hand and place it beside the program as " +
                                       program.dir.file(OBX_CLIP_MERGES_DOWNLOAD_FILE),
                                   std::string("Load Image Model OK: False"),
                                   "Could not load image model: " + obxtest::tiny_sd_safetensors()})
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    EXPECT_FALSE(fs::exists(program.dir.file(OBX_CLIP_MERGES_DOWNLOAD_FILE)));
}
