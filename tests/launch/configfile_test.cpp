// Settings files and templates: names, file mode, round trip of unknown keys,
// command-line precedence and the reload rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "settings/configfile.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks saving, loading and reloading of settings against real files in a temporary folder. The
// fixture sets the global args aside, replaces them with defaults and makes that folder the
// current directory, so a bare name given to save_config_cli lands where dir.file looks for it.
// Loads and saves pass their values through args, and launch_command_line tells the loader which
// options were typed, so both are reset around each test. The reload tests work on a Settings
// object of their own instead.
struct ConfigFileTest : ::testing::Test {
    obxtest::TempDir dir;
    Settings saved;
    std::string cwd;
    void SetUp() override {
        saved = args;
        args = Settings();
        launch_command_line.clear();
        cwd = fs::current_path().string();
        fs::current_path(dir.path);
    }
    // This runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time dir goes away.
    void TearDown() override {
        fs::current_path(cwd);
        args = saved;
        launch_command_line.clear();
    }
    json read_json(const std::string &name) { return json::parse(obxtest::read_file(dir.file(name))); }
};

// The suffix match is exact and depends on the kind of file: "upper.OBXS" gains a second suffix
// because of its case, and "mine.obxs" saved as a template becomes "mine.obxs.obxt". Blanks around
// a name are trimmed before the suffix is added.
TEST_F(ConfigFileTest, SaveNameRulesAndOwnerOnlyMode) {
    struct Case {
        std::string given;
        bool tmpl;
        std::string written;
    } cases[] = {
        {"mine", false, "mine.obxs"},         {"mine.obxs", false, "mine.obxs"},
        {"mine.obxt", true, "mine.obxt"},     {"mine.obxs", true, "mine.obxs.obxt"},
        {"  spaced  ", false, "spaced.obxs"}, {"upper.OBXS", false, "upper.OBXS.obxs"},
    };
    // Under this mask a file created in the usual way would get mode 0644, so finding 0600 shows
    // that the save sets the mode itself.
    umask(022);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(save_config_cli(c.given, c.tmpl));
        ASSERT_TRUE(fs::exists(dir.file(c.written)));
        struct stat st {};
        ASSERT_EQ(stat(dir.file(c.written).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The first two cases write the same name, so without the removal the second could pass on
        // the first one's file. The empty-folder check at the end needs it too.
        fs::remove(dir.file(c.written));
    }
    // Nothing is written without a name.
    EXPECT_TRUE(save_config_cli("", false));
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(ConfigFileTest, OverwritingKeepsOwnerOnlyMode) {
    obxtest::write_file(dir.file("old.obxs"), "stale");
    // The mode passed when opening a file has no effect on one that already exists, so a save that
    // relied on it would leave this file, and the password in it, readable by others at 0644.
    chmod(dir.file("old.obxs").c_str(), 0644);
    args.password = "secret";
    ASSERT_TRUE(save_config_cli("old", false));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("old.obxs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_json("old.obxs")["password"], "secret");
}

TEST_F(ConfigFileTest, FileIsOneAsciiLineWithEveryField) {
    args.prompt = "caf\xc3\xa9";
    args.contextsize = 8192;
    ASSERT_TRUE(save_config_cli("all", false));
    std::string text = obxtest::read_file(dir.file("all.obxs"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The loop variable is unsigned because a signed char holds bytes from 0x80 up as negative
    // numbers, which would pass this comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_NE(text.find("\"caf\\u00e9\""), std::string::npos);
    json j = json::parse(text);
    EXPECT_EQ(j["contextsize"], 8192);
    // The test sets none of these, so their presence shows that untouched fields are written as
    // well.
    for (const char *k : {"model", "model_param", "hordekey", "sdconfig", "nommap", "istemplate"})
        EXPECT_TRUE(j.contains(k)) << k;
    EXPECT_EQ(j["istemplate"], false);
}

TEST_F(ConfigFileTest, TemplateResetsMachineFields) {
    // The values set here differ from the ones expected below, for example 33 layers against -1
    // and 7 threads against -1, so a field that was merely copied would be noticed.
    args.gpulayers = 33;
    args.threads = 7;
    args.hordekey = "k";
    args.hordeworkername = "w";
    args.sdthreads = 3;
    args.ttsthreads = 3;
    args.password = "pw";
    args.usecublas = TextList{"normal"};
    args.usecpu = true;
    args.tensor_split = RealList{1.0, 2.0};
    args.usemmap = true;
    args.debugmode = 1;
    args.contextsize = 8192;
    args.rpc = "10.0.0.2:50052";
    ASSERT_TRUE(save_config_cli("share", true));
    json t = read_json("share.obxt");
    EXPECT_EQ(t["istemplate"], true);
    EXPECT_EQ(t["gpulayers"], -1);
    EXPECT_EQ(t["threads"], -1);
    EXPECT_EQ(t["hordekey"], "");
    EXPECT_EQ(t["hordeworkername"], "");
    EXPECT_EQ(t["sdthreads"], 0);
    EXPECT_EQ(t["ttsthreads"], 0);
    // Indexing a non-const json object with a missing key yields null, so this accepts a null and
    // an absent key alike. The rpc check uses contains because that key has to be absent.
    for (const char *k : {"password", "ssl", "useclblast", "usecublas", "usevulkan", "usecpu", "tensor_split",
                          "draftgpusplit", "config"})
        EXPECT_TRUE(t[k].is_null()) << k;
    EXPECT_EQ(t["usemmap"], false);
    EXPECT_EQ(t["usemlock"], false);
    EXPECT_EQ(t["debugmode"], 0);
    EXPECT_FALSE(t.contains("rpc")); // the workers' addresses belong to one network
    EXPECT_EQ(t["contextsize"], 8192); // the user's choices stay
}

TEST_F(ConfigFileTest, UnknownKeysSurviveLoadAndSave) {
    obxtest::write_file(dir.file("in.obxs"),
                        R"({"contextsize": 2048, "futurekey": {"a": [1, 2]}, "zzz": "kept", "threads": 3})");
    ASSERT_TRUE(load_config_cli(dir.file("in.obxs")));
    EXPECT_EQ(args.contextsize, 2048);
    EXPECT_EQ(args.threads, 3);
    // Nothing but args links the load to this save, so the unknown keys must have been stored
    // there with the known fields.
    ASSERT_TRUE(save_config_cli("out", false));
    json out = read_json("out.obxs");
    EXPECT_EQ(out["futurekey"], json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(out["zzz"], "kept");
    EXPECT_EQ(out["contextsize"], 2048);
}

TEST_F(ConfigFileTest, CommandLineOptionWinsOverFile) {
    obxtest::write_file(dir.file("c.obxs"), R"({"contextsize": 2048, "port": 7000, "threads": 5, "config": ["x"]})");
    // Only a separate "--name" protects a field; "--port=..." does not.
    launch_command_line = {"--contextsize", "8192", "--port=6000", "--config", "c.obxs"};
    // No command line is parsed here, so the fields are filled by hand to match the list above.
    // The load then keeps 8192 against the file's 2048, replaces port 6000 with 7000 and takes
    // threads 5, which nobody typed.
    args.contextsize = 8192;
    args.port = 6000;
    args.config = TextList{"c.obxs"};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(load_config_cli(dir.file("c.obxs")));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(args.contextsize, 8192);
    EXPECT_EQ(args.port, 7000);
    EXPECT_EQ(args.threads, 5);
    EXPECT_NE(out.find("Loading .obxs configuration file..."), std::string::npos);
    EXPECT_NE(out.find("Overriding Config Value: contextsize\n"), std::string::npos);
    // The config option stands both on the command line and in the file, as contextsize does, yet
    // no override is reported for it.
    EXPECT_EQ(out.find("Overriding Config Value: config"), std::string::npos);
    EXPECT_EQ(out.find("Overriding Config Value: port"), std::string::npos);
}

// The callback has no arguments or result, so it reports through this counter. The test zeroes it
// once and the later parts expect it to stay at 1.
static int backend_calls = 0;
static void count_backend_choice() { backend_calls++; }

TEST_F(ConfigFileTest, TemplateLoadChoosesBackendOnlyWithoutOne) {
    obxtest::write_file(dir.file("t.obxt"), R"({"istemplate": true, "usecublas": null, "threads": -1})");
    backend_calls = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(load_config_cli(dir.file("t.obxt"), count_backend_choice));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(args.istemplate);
    EXPECT_EQ(backend_calls, 1);
    EXPECT_NE(out.find("A .obxt template was selected from CLI..."), std::string::npos);
    EXPECT_NE(out.find("Automatically selecting your backend..."), std::string::npos);

    // A backend named on the command line is kept and nothing is chosen.
    args = Settings();
    // An empty list still counts as a chosen backend: what matters is that the optional holds a
    // value, not that it names a device.
    args.usevulkan = std::vector<int>{};
    launch_command_line = {"--usevulkan"};
    ASSERT_TRUE(load_config_cli(dir.file("t.obxt"), count_backend_choice));
    EXPECT_EQ(backend_calls, 1);
    EXPECT_TRUE(args.usevulkan.has_value());

    // A settings file (no istemplate) chooses nothing.
    obxtest::write_file(dir.file("s.obxs"), R"({"threads": 2})");
    args = Settings();
    ASSERT_TRUE(load_config_cli(dir.file("s.obxs"), count_backend_choice));
    EXPECT_EQ(backend_calls, 1);
    EXPECT_FALSE(args.istemplate);
}

TEST_F(ConfigFileTest, UnreadableOrNonObjectFileIsRefusedUnchanged) {
    obxtest::write_file(dir.file("list.obxs"), "[1, 2]");
    // The text breaks off after naming threads, so a loader that applied fields before the whole
    // file had parsed could disturb the 9 set below.
    obxtest::write_file(dir.file("bad.obxs"), "{\"threads\": ");
    args.threads = 9;
    for (auto name : {"list.obxs", "bad.obxs", "missing.obxs"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(load_config_cli(dir.file(name)));
        EXPECT_EQ(args.threads, 9);
    }
}

TEST_F(ConfigFileTest, ReloadKeepsProtectedSettingsAndTurnsOffDirectModes) {
    Settings rec;
    rec.port = 6001;
    rec.host = "127.0.0.1";
    rec.adminpassword = "adm";
    rec.contextsize = 8192;
    rec.launch = true;
    // Because every default is present in newargs, contextsize falls from 8192 to 4096, while
    // port, host and adminpassword keep what rec had.
    json newargs = settings_to_json(Settings()); // an admin reload to a .gguf: every default
    newargs["prompt"] = "run me";
    newargs["benchmark"] = "out.csv";
    newargs["showgui"] = true;
    newargs["istemplate"] = true;
    newargs["newfield"] = 1;
    reload_from_new_args(newargs, rec);
    EXPECT_EQ(rec.port, 6001);
    EXPECT_EQ(rec.host, "127.0.0.1");
    EXPECT_EQ(rec.adminpassword, std::optional<std::string>("adm"));
    EXPECT_EQ(rec.contextsize, 4096);
    EXPECT_TRUE(rec.istemplate);
    EXPECT_EQ(rec.extra["newfield"], 1);
    EXPECT_FALSE(rec.showgui);
    EXPECT_FALSE(rec.benchmark.has_value());
    EXPECT_EQ(rec.prompt, "");
    EXPECT_FALSE(rec.config.has_value());
    EXPECT_FALSE(rec.launch);
}

TEST_F(ConfigFileTest, ReloadKeepsThePasswordUnlessTheNewSettingsSetOne) {
    struct Case {
        const char *what;
        json value; // null: the key is left out
        std::string kept;
    };
    const Case cases[] = {
        {"a bare model (every default)", settings_to_json(Settings())["password"], "key"},
        {"a file without the key", nullptr, "key"},
        {"an empty password", "", "key"},
        {"a new password", "other", "other"},
    };
    for (const Case &c : cases) {
        Settings rec;
        rec.password = "key";
        json newargs = settings_to_json(Settings());
        newargs.erase("password");
        // A null value alone cannot tell a key that is present with null from one that is left
        // out, so the label decides: the bare model case puts the key back with its default.
        if (!c.value.is_null() || std::string(c.what).starts_with("a bare")) newargs["password"] = c.value;
        reload_from_new_args(newargs, rec);
        EXPECT_EQ(rec.password, std::optional<std::string>(c.kept)) << c.what;
    }
}

TEST_F(ConfigFileTest, ReloadFromFileDropsBadBytesAndIgnoresUnparsableFile) {
    Settings rec;
    // The literal is split because a hex escape takes in every hex digit that follows, and "c" is
    // one. The byte 0xff cannot occur in UTF-8 and is dropped, which leaves "abc".
    obxtest::write_file(dir.file("r.obxs"), std::string("{\"hordeworkername\": \"ab\xff" "c\", \"threads\": 4}"));
    reload_new_config(dir.file("r.obxs"), rec);
    EXPECT_EQ(rec.hordeworkername, "abc");
    EXPECT_EQ(rec.threads, 4);

    obxtest::write_file(dir.file("broken.obxs"), "{not json");
    testing::internal::CaptureStdout();
    // The same rec is used again, so threads still being 4 shows that a failed reload leaves the
    // earlier values in place and reports the failure on stdout.
    reload_new_config(dir.file("broken.obxs"), rec);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.threads, 4);
    EXPECT_NE(out.find("Reload New Config Failed: "), std::string::npos);
}

} // namespace
