// The image engine's CLIP merges table: plain and gzipped table files, the
// order of its sources through the library's load (and the load's "missing
// table" answer), and the tokenizer on CLIP's published table against CLIP's
// own ids.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <regex>

#include "engine/records.h"
#include "engine_fixture.h"
#include "image/clip_merges.h"
#include "image/clip_tokenizer.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

void write_gzip(const std::string &path, const std::string &content) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(gzwrite(f, content.data(), (unsigned)content.size()), (int)content.size());
    ASSERT_EQ(gzclose(f), Z_OK);
}

} // namespace

// zlib reads both forms; a gzip stream cut short is an error naming the file,
// never a shorter table.
TEST(ClipMerges, GzippedAndPlainTablesReadAlike) {
    obxtest::TempDir tmp;
    const std::string text = obxtest::read_file(sd().merges);
    write_gzip(tmp.file("table.gz"), text);
    const std::string gz = obxtest::read_file(tmp.file("table.gz"));
    obxtest::write_file(tmp.file("cut.gz"), gz.substr(0, gz.size() / 2));
    obxtest::write_file(tmp.file("crlf.txt"), std::regex_replace(text, std::regex("\n"), "\r\n"));

    std::vector<std::string> plain, zipped, crlf;
    std::string err;
    ASSERT_TRUE(read_merges_file(sd().merges, plain, err)) << err;
    ASSERT_GT(plain.size(), 10u);
    ASSERT_TRUE(read_merges_file(tmp.file("table.gz"), zipped, err)) << err;
    EXPECT_EQ(zipped, plain);
    ASSERT_TRUE(read_merges_file(tmp.file("crlf.txt"), crlf, err)) << err;
    EXPECT_EQ(crlf, plain);

    for (const std::string &bad : {tmp.file("cut.gz"), tmp.file("absent.txt")}) {
        std::vector<std::string> m;
        err.clear();
        EXPECT_FALSE(read_merges_file(bad, m, err)) << bad;
        EXPECT_NE(err.find(bad), std::string::npos) << err;
    }
}

// The sources in order: the checkpoint's own, the file named with
// sd_set_clip_merges, clip_merges.txt beside the program, the downloaded copy
// beside the program. The first one present is used (a broken one fails the
// load, naming it); only when none is there does the load say the table is
// missing.
TEST(ImageLoad, MergesTableComesFromTheFirstSourceThatHasOne) {
    const BoundEngine &e = engine_lib();
    struct Unname {
        const BoundEngine &e;
        ~Unname() { e.sd_set_clip_merges(""); }
    } unname{e};
    obxtest::TempDir tmp;
    const std::string plain = sd().merges;
    write_gzip(tmp.file("table.gz"), obxtest::read_file(plain));
    const std::string gz = obxtest::read_file(tmp.file("table.gz"));
    obxtest::write_file(tmp.file("cut.gz"), gz.substr(0, gz.size() / 2));
    obxtest::write_file(tmp.file("junk.safetensors"), std::string(64, 'x'));
    const std::string fetched = OBX_CLIP_MERGES_DOWNLOAD_FILE;

    const struct Case {
        const char *what;
        std::string model, named;
        std::map<std::string, std::string> beside; // file name -> the file copied there
        bool ok, missing;
        std::string why; // in the error, with {dir} standing for the program folder
    } cases[] = {
        {"a named gzipped table", sd().st, tmp.file("table.gz"), {}, true, false, ""},
        {"a named table before broken ones beside",
         sd().st, plain, {{"clip_merges.txt", tmp.file("cut.gz")}, {fetched, tmp.file("cut.gz")}}, true, false, ""},
        {"a named table that is not there", sd().st, tmp.file("absent.txt"), {{"clip_merges.txt", plain}}, false,
         false, "cannot open " + tmp.file("absent.txt")},
        {"clip_merges.txt beside", sd().st, "", {{"clip_merges.txt", plain}}, true, false, ""},
        {"clip_merges.txt before the downloaded copy",
         sd().st, "", {{"clip_merges.txt", tmp.file("cut.gz")}, {fetched, tmp.file("table.gz")}}, false, false,
         "cannot read {dir}/clip_merges.txt"},
        {"the downloaded copy alone", sd().st, "", {{fetched, tmp.file("table.gz")}}, true, false, ""},
        {"a broken downloaded copy", sd().st, "", {{fetched, tmp.file("cut.gz")}}, false, false,
         "cannot read {dir}/" + fetched},
        {"no table anywhere", sd().st, "", {}, false, true,
         "{dir}/clip_merges.txt does not exist and neither does {dir}/" + fetched},
        {"the checkpoint's own table first", sd().gguf, tmp.file("cut.gz"), {{"clip_merges.txt", tmp.file("cut.gz")}},
         true, false, ""},
        {"no checkpoint at all", tmp.file("junk.safetensors"), "", {}, false, false, "header length"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp.file("exe" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        for (const auto &[name, from] : c.beside) std::filesystem::copy_file(from, dir + "/" + name);
        e.sd_set_clip_merges(c.named.c_str());
        EXPECT_EQ(e.sd_load_model(sd_record(c.model, dir + "/")), c.ok) << e.sd_last_error();
        EXPECT_EQ(e.sd_clip_merges_missing(), c.missing);
        const std::string why = std::regex_replace(c.why, std::regex("\\{dir\\}"), dir);
        EXPECT_NE(std::string(e.sd_last_error()).find(why), std::string::npos) << e.sd_last_error();
    }
}

// CLIP's published table gives CLIP's own ids. The expected ids come from
// tests/enginelib/clip_tokenizer_reference.py, a plain python BPE over the
// same table ("python3 clip_tokenizer_reference.py TABLE 'a photo of a cat'"
// prints [320, 1125, 539, 320, 2368]); emphasis splits the prompt into pieces
// that are tokenized one by one with their weights, and the ids run in windows
// of the start token, at most 75 ids, the end token and padding.
TEST(ClipTokenizer, PublishedTableGivesClipsIds) {
    const std::string table = obxtest::clip_merges_table();
    if (table.empty()) GTEST_SKIP() << "CLIP's merges table is not among the shared test data";
    std::vector<std::string> merges;
    std::string err;
    ASSERT_TRUE(read_merges_file(table, merges, err)) << err;
    ClipTokenizer tok;
    ASSERT_TRUE(tok.init(merges, 49408, err)) << err;
    ASSERT_EQ(tok.start_id(), 49406);
    ASSERT_EQ(tok.end_id(), 49407);

    auto repeat = [](const std::vector<int32_t> &ids, int times) {
        std::vector<int32_t> out;
        for (int i = 0; i < times; i++) out.insert(out.end(), ids.begin(), ids.end());
        return out;
    };
    auto repeat_text = [](const std::string &s, int times) {
        std::string out;
        for (int i = 0; i < times; i++) out += s;
        return out;
    };
    struct Piece {
        std::vector<int32_t> ids;
        float weight;
    };
    const struct Case {
        std::string prompt;
        int32_t pad;
        std::vector<Piece> pieces;
    } cases[] = {
        {"a photo of a cat", 49407, {{{320, 1125, 539, 320, 2368}, 1.0f}}},
        {"  A Photo\tOF a CAT  ", 0, {{{320, 1125, 539, 320, 2368}, 1.0f}}},
        {"it's 25 cats!", 49407, {{{585, 568, 273, 276, 3989, 256}, 1.0f}}},
        // "a ", "red" at 1.3, " cat"
        {"a (red:1.3) cat", 49407, {{{320}, 1.0f}, {{736}, 1.3f}, {{2368}, 1.0f}}},
        // "blurry" divided by 1.1; "photo" and "graph" apart, not "photograph" (8853)
        {"[blurry] photo(graph:1.2)", 49407, {{{21977}, 1.0f / 1.1f}, {{1125}, 1.0f}, {{4407}, 1.2f}}},
        {"((cat))", 0, {{{2368}, 1.1f * 1.1f}}},
        // 78 ids: a second window with the last three
        {repeat_text("a photo of a cat, ", 13), 0, {{repeat({320, 1125, 539, 320, 2368, 267}, 13), 1.0f}}},
        // the weighted pair straddles the windows
        {repeat_text("cat ", 74) + "(red dog:1.5)", 49407,
         {{std::vector<int32_t>(74, 2368), 1.0f}, {{736, 1929}, 1.5f}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompt);
        std::vector<int32_t> ids;
        std::vector<float> weights;
        for (const Piece &p : c.pieces) {
            ids.insert(ids.end(), p.ids.begin(), p.ids.end());
            weights.insert(weights.end(), p.ids.size(), p.weight);
        }
        std::vector<TokenWindow> want;
        for (size_t at = 0; at < ids.size(); at += 75) {
            TokenWindow w;
            w.ids.push_back(49406);
            w.weights.push_back(1.0f);
            for (size_t k = at; k < ids.size() && k < at + 75; k++) {
                w.ids.push_back(ids[k]);
                w.weights.push_back(weights[k]);
            }
            w.ids.push_back(49407);
            w.weights.push_back(1.0f);
            w.ids.resize(77, c.pad);
            w.weights.resize(77, 1.0f);
            want.push_back(w);
        }
        const std::vector<TokenWindow> got = tok.windows(c.prompt, c.pad);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].ids, want[i].ids) << "window " << i;
            ASSERT_EQ(got[i].weights.size(), want[i].weights.size());
            for (size_t k = 0; k < got[i].weights.size(); k++)
                EXPECT_FLOAT_EQ(got[i].weights[k], want[i].weights[k]) << "window " << i << ", id " << k;
        }
    }
}
