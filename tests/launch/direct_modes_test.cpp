// Pieces of the benchmark and the start-up files that the end-to-end runs
// cannot reach precisely: zero-time speeds, value printing, the CSV file, the
// page rewrite and the save data file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launch/direct_modes.h"
#include "launch/startup_files.h"
#include "server/server_state.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Calls the benchmark and start-up helpers directly, without starting the program. The benchmark
// and page helpers are checked by what they return or write to a given path. The story and save
// data helpers work through globals instead: a test sets a field of args, calls the loader, then
// looks at preloaded_story or savedata_obj and at the captured output. Those tests therefore put
// args back and empty the stored value when they finish.
TEST(Benchmark, FillerTextFillsAnyContext) {
    std::string filler = benchmark_filler_text();
    // 32 << 14 is 524288 characters, which is the pair " 1" repeated 262144 times.
    EXPECT_EQ(filler.size(), 32u << 14);
    EXPECT_EQ(filler.substr(0, 6), " 1 1 1");
    EXPECT_EQ(filler.find_first_not_of(" 1"), std::string::npos);
}

TEST(Benchmark, TimesAndSpeeds) {
    // The prompt part is the context less the generated amount, 4096 - 100 = 3996. At 2.0 each,
    // scaled by 0.001, that takes 7.992 and gives a speed of 500. Generating takes 100 * 10.0 *
    // 0.001 = 1.0, so the total is 8.992.
    BenchmarkTimes t = benchmark_times(2.0, 10.0, 100, 4096);
    EXPECT_DOUBLE_EQ(t.t_pp, 2.0 * 3996 * 0.001);
    EXPECT_DOUBLE_EQ(t.t_gen, 1.0);
    EXPECT_DOUBLE_EQ(t.s_pp, 3996 / t.t_pp);
    EXPECT_DOUBLE_EQ(t.s_gen, 100.0);
    EXPECT_DOUBLE_EQ(t.total, t.t_pp + t.t_gen);
}

TEST(Benchmark, ZeroTimesGiveZeroSpeeds) {
    // promptlimit equal to the context: nothing to process.
    BenchmarkTimes t = benchmark_times(2.0, 10.0, 4096, 4096);
    // Here the plain quotient would be 0 / 0, a NaN that equals nothing, so the zero speed has to
    // come from a special case.
    EXPECT_EQ(t.t_pp, 0.0);
    EXPECT_EQ(t.s_pp, 0.0);
    // A library that measured nothing.
    t = benchmark_times(0.0, 0.0, 100, 4096);
    // With 3996 items in no time the plain quotient would be infinite, and the result is again
    // held at zero.
    EXPECT_EQ(t.s_pp, 0.0);
    EXPECT_EQ(t.s_gen, 0.0);
    EXPECT_EQ(t.total, 0.0);
}

// Values are spelled as Python prints them: True, None, and strings in single quotes. A real
// number keeps its decimal part, so 1.0 stays distinct from a whole number such as 8.
TEST(Benchmark, FlagValueText) {
    struct Case {
        json value;
        std::string text;
    } cases[] = {
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {8, "8"},
        {1.0, "1.0"},
        {json::array({"normal", "0"}), "['normal', '0']"},
        {json::array({0.5, 2.0}), "[0.5, 2.0]"},
        {json::array(), "[]"},
    };
    for (const auto &c : cases) EXPECT_EQ(flag_value_text(c.value), c.text) << json_dumps(c.value);
}

TEST(Benchmark, TimestampIsUtcWithMicroseconds) {
    std::string ts = utc_timestamp_now();
    // The length is 10 for the date, 1 for the blank, 8 for the time, 1 for the point, 6 for the
    // microseconds and 6 for the offset. This has to stop the test on failure, since substr(26)
    // throws on a shorter string.
    ASSERT_EQ(ts.size(), 32u) << ts;
    EXPECT_EQ(ts.substr(26), "+00:00");
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(ts[19], '.');
}

TEST(Benchmark, CsvFileGetsHeaderOnceThenRecords) {
    obxtest::TempDir dir;
    std::string path = dir.file("bench.csv");
    std::string err;
    ASSERT_TRUE(append_benchmark_record(path, "r1", err));
    ASSERT_TRUE(append_benchmark_record(path, "r2", err));
    // A line break goes before each record and not after it, so the file ends right after "r2" and
    // the next append starts a fresh line.
    EXPECT_EQ(obxtest::read_file(path),
              "Timestamp,Backend,Layers,Model,MaxCtx,GenAmount,ProcessingTime,ProcessingSpeed,GenerationTime,"
              "GenerationSpeed,TotalTime,Output,Flags\nr1\nr2");
    // The folder "no/such" does not exist and is not created for the benchmark file, so the append
    // fails and fills err.
    EXPECT_FALSE(append_benchmark_record(dir.file("no/such/dir.csv"), "r", err));
    EXPECT_FALSE(err.empty());
}

TEST(Pages, NoScriptLinkFollowsEveryNotice) {
    const std::string notice = "Sorry, QuessaAI Lite requires Javascript to function.";
    const std::string link =
        "<br>You can use <a class=\"color_blueurl\" href=\"/noscript\">Ombrel NoScript mode</a> instead.";
    EXPECT_EQ(insert_noscript_link("<p>" + notice + "</p><i>" + notice + "</i>"),
              "<p>" + notice + link + "</p><i>" + notice + link + "</i>");
    // A page without the notice gains no link, but the byte that is not valid UTF-8 is still
    // dropped, which leaves two blanks in a row.
    EXPECT_EQ(insert_noscript_link("plain \xff page"), "plain  page");
}

TEST(PreloadedStory, FileInlineLiteralAndInvalid) {
    obxtest::TempDir dir;
    Settings saved = args;
    std::string file = dir.file("story.json");
    // File content is stored byte for byte, including its final line break, whereas an inline
    // literal is parsed and written out again as JSON with double quotes.
    obxtest::write_file(file, "{\"raw\": 1}\n");
    struct Case {
        std::string setting;
        std::optional<std::string> stored;
        std::string line;
    } cases[] = {
        {file, "{\"raw\": 1}\n", "Preloading saved story " + file + " into server..."},
        {"{'title': 'A', 'n': [1, 2]}", "{\"title\": \"A\", \"n\": [1, 2]}", "Preloading saved story as JSON"},
        {"not a story", std::nullopt, "Warning: Saved story file invalid or not found."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        // Emptying the story first keeps the result of one case from passing for the next, which
        // matters for the last case, where nothing may be stored.
        preloaded_story = std::nullopt;
        args.preloadstory = c.setting;
        testing::internal::CaptureStdout();
        load_preloaded_story();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(preloaded_story, c.stored);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("Saved story preloaded.") != std::string::npos, c.stored.has_value()) << out;
    }
    preloaded_story = std::nullopt;
    args = saved;
}

// An absent value in savedata_obj means that no save data is loaded. Clearing it before each test
// ensures that a value found later was put there by open_savedata_file.
struct SaveDataTest : ::testing::Test {
    obxtest::TempDir dir;
    Settings saved;
    void SetUp() override {
        saved = args;
        savedata_obj.set(std::nullopt);
    }
    void TearDown() override {
        args = saved;
        savedata_obj.set(std::nullopt);
    }
};

TEST_F(SaveDataTest, MissingFileIsCreatedWithFoldersAndSuffix) {
    args.savedatafile = dir.file("sub/deeper/data");
    testing::internal::CaptureStdout();
    open_savedata_file();
    std::string out = testing::internal::GetCapturedStdout();
    std::string path = dir.file("sub/deeper/data.jsondb");
    // The setting itself is rewritten with the suffix, so whatever reads args afterwards sees the
    // path of the real file.
    EXPECT_EQ(args.savedatafile, path);
    EXPECT_EQ(obxtest::read_file(path), "{}");
    ASSERT_TRUE(savedata_obj.get().has_value());
    EXPECT_EQ(*savedata_obj.get(), json::object());
    EXPECT_EQ(out, "File '" + path + "' did not exist. Created new savedatafile.\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("sub/deeper")), fs::directory_iterator()), 1);
}

TEST_F(SaveDataTest, ExistingFileIsLoadedAndSuffixMatchedWithoutCase) {
    // The upper-case suffix is accepted and no second one is added, unlike the settings files,
    // where ".OBXS" does not count as a suffix.
    std::string path = dir.file("Store.JSONDB");
    obxtest::write_file(path, R"({"slot1": {"title": "t"}})");
    args.savedatafile = path;
    testing::internal::CaptureStdout();
    open_savedata_file();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(args.savedatafile, path);
    ASSERT_TRUE(savedata_obj.get().has_value());
    EXPECT_EQ((*savedata_obj.get())["slot1"]["title"], "t");
    EXPECT_EQ(out, "Loaded existing savedatafile at '" + path + "'.\n");
}

TEST_F(SaveDataTest, LeftoverTemporaryCopiesAreRemovedAtStart) {
    std::string path = dir.file("store.jsondb");
    obxtest::write_file(path, R"({"slot1": 1})");
    std::string stale = path + ".tmpAb3xYz";
    obxtest::write_file(stale, "{\"half");
    // Names that only look alike stay: other lengths, other files, the real save file.
    std::vector<std::string> kept = {path + ".tmpAb3xY", path + ".tmpAb3xYz1", path + ".tmp-b3xYz",
                                     dir.file("other.jsondb.tmpAb3xYz"), path + ".bak"};
    // The stale name ends in ".tmp" and six letters or digits. These have five, seven, a dash
    // among the six, another base name, or no ".tmp" at all.
    for (auto &k : kept) obxtest::write_file(k, "x");
    args.savedatafile = path;
    testing::internal::CaptureStdout();
    open_savedata_file();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(stale));
    for (auto &k : kept) EXPECT_TRUE(fs::exists(k)) << k;
    EXPECT_EQ(obxtest::read_file(path), R"({"slot1": 1})");
    ASSERT_TRUE(savedata_obj.get().has_value());
    EXPECT_EQ((*savedata_obj.get())["slot1"], 1);
    EXPECT_EQ(out, "Removed leftover temporary file '" + stale + "'.\nLoaded existing savedatafile at '" + path + "'.\n");
}

TEST_F(SaveDataTest, UnreadableContentLeavesSaveDataAbsent) {
    for (std::string content : {"{broken", "[1, 2]"}) {
        SCOPED_TRACE(content);
        std::string path = dir.file("bad.jsondb");
        obxtest::write_file(path, content);
        args.savedatafile = path;
        testing::internal::CaptureStdout();
        open_savedata_file();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(savedata_obj.get().has_value());
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the reason after the colon open.
        EXPECT_EQ(out.rfind("Failed to access savedatafile '" + path + "': ", 0), 0u) << out;
        EXPECT_EQ(obxtest::read_file(path), content); // never overwritten
    }
}

TEST_F(SaveDataTest, CreationFailureIsReported) {
    // A plain file stands where a folder is needed, so creating the path fails whatever rights the
    // user running the test has.
    obxtest::write_file(dir.file("afile"), "x");
    args.savedatafile = dir.file("afile/inside");
    testing::internal::CaptureStdout();
    open_savedata_file();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(savedata_obj.get().has_value());
    EXPECT_EQ(out.rfind("Failed to create savedatafile '" + dir.file("afile/inside.jsondb") + "': ", 0), 0u) << out;
}

} // namespace
