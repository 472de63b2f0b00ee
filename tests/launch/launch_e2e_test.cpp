// The real program with the tiny model: version, option conflicts, missing
// files, the direct modes and the settings files it writes and reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/json.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using obxtest::run_ombrel;

namespace {

// Runs the built program as a separate process and judges it by exit code, printed text and the
// files it leaves. The runs end by themselves through a direct mode, an export or an error, except
// for one that starts a server and queries it over HTTP. Exit code 0 stands for a finished run, 1
// for options that conflict and 2 for a missing file or a launcher that cannot start. Files live
// in a temporary folder made by each test that needs one, so the tests do not depend on each
// other. Small context and prompt limits keep the model runs short.
bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

TEST(Launch, VersionAloneAndWithModel) {
    auto r = run_ombrel({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    // Comparing the whole output also shows that no banner or log line surrounds the version
    // number.
    EXPECT_EQ(r.out, "1.87.4\n");

    // With further arguments --version is ignored and the run goes on.
    r = run_ombrel({"--version", "--model", obxtest::tiny_model(), "--prompt", "Hi", "--promptlimit", "4"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out, "1.87.4\n");
    EXPECT_FALSE(r.out.empty());
}

TEST(Launch, CliConflictsEndWithCodeOneBeforeBanner) {
    for (auto extra : {"--launch", "--nomodel", "--admin", "--benchmark"}) {
        SCOPED_TRACE(extra);
        // The test does not create x.gguf. A missing model ends with code 2 elsewhere in these
        // tests, so code 1 here means that the conflict is found before the model file is looked
        // for.
        auto r = run_ombrel({"--cli", extra, "--model", "x.gguf"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has(r.out, "Error: --cli cannot be combined with --launch, --nomodel, --admin or --benchmark"));
        EXPECT_FALSE(has(r.out, "Welcome"));
    }
}

TEST(Launch, MissingModelEndsWithCodeTwo) {
    obxtest::TempDir dir;
    std::string missing = dir.file("nope.gguf");
    auto r = run_ombrel({"--model", missing, "--benchmark"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.out, "Cannot find text model file: " + missing)) << r.out;
    // The file check comes before the direct mode starts, so a benchmark is not announced for a
    // model that cannot be loaded.
    EXPECT_FALSE(has(r.out, "Running benchmark"));
}

TEST(Launch, MissingModelWithIgnoremissingStillServes) {
    obxtest::TempDir dir;
    std::string missing = dir.file("nope.gguf");
    // Two files are missing, the text model and its mmproj. The program drops text generation but
    // keeps the server, so the version request is still answered with 200.
    obxtest::Server server({"--model", missing, "--ignoremissing", "--mmproj", dir.file("nope-mmproj.gguf")});
    auto resp = obxtest::http("GET", server.url("/api/extra/version"));
    EXPECT_EQ(resp.status, 200);
    std::string log = server.proc->log();
    EXPECT_TRUE(has(log, "Ignoring missing model file: " + missing)) << log;
    EXPECT_TRUE(has(log, "Inactive Modules: TextGeneration")) << log;
    EXPECT_TRUE(has(log, "Please connect to custom endpoint at http://localhost:" + std::to_string(server.port)));
}

TEST(Launch, MissingConfigFile) {
    obxtest::TempDir dir;
    auto r = run_ombrel({"--config", dir.file("none.obxs")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.out, "Specified obx config file invalid or not found."));

    // With the settings file skipped, the remaining options drive the run, so the benchmark goes
    // through on the model named here.
    r = run_ombrel({"--config", dir.file("none.obxs"), "--ignoremissing", "--model", obxtest::tiny_model(),
                    "--benchmark", "--contextsize", "512", "--promptlimit", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Ignoring missing obx config file..."));
    EXPECT_TRUE(has(r.out, "Benchmark Completed"));

    // This is valid JSON but not an object, and it is refused with the same code and message as a
    // file that does not exist.
    obxtest::write_file(dir.file("list.obxs"), "[1]");
    r = run_ombrel({"--config", dir.file("list.obxs")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.out, "Specified obx config file invalid or not found."));
}

TEST(Launch, NoModelTakesTheLauncherPathEvenWithSkiplauncher) {
    // A machine without a display: the launcher cannot start.
    auto r = obxtest::run({obxtest::bin_dir() + "/ombrel", "--skiplauncher"}, "", 60, {{"DISPLAY", ""}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.out, "For command line arguments, please refer to --help"));
    EXPECT_TRUE(has(r.out, "Warning, GUI failed to start"));
    // The --skiplauncher option does not replace a model: with none named, the launcher is still
    // tried, and this note tells the user what to add.
    EXPECT_TRUE(has(r.out, "Note: In order to use --skiplauncher, you need to specify a model with --model"));
}

TEST(Launch, OneShotPromptPrintsOnlyTheAnswer) {
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--prompt", "Hello", "--promptlimit", "8"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // Each text comes from a different stage of the start or the end of a run. None may reach
    // stdout, so that the answer can be piped into another program; stderr has to stay empty as
    // well.
    for (auto noise : {"Welcome to Ombrel", "Loading Chat Completions Adapter", "Initializing dynamic library",
                       "Load Text Model OK", "Active Modules", "Idling", "\"model_param\""})
        EXPECT_FALSE(has(r.out, noise)) << noise << " in:\n" << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;

    // In debug mode the whole start is shown, and the answer still ends it.
    r = run_ombrel({"--model", obxtest::tiny_model(), "--prompt", "Hello", "--promptlimit", "8", "--debugmode", "1"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_TRUE(has(r.out, "Debug Mode is Enabled!"));
    EXPECT_TRUE(has(r.out, "Load Text Model OK: True"));
    EXPECT_FALSE(has(r.out, "Idling"));
}

TEST(Launch, TerminalChatThroughPipe) {
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--cli", "--prompt", "You are terse."},
                        "Hi there\n\n   \n/exit\nnever sent\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(
        has(r.out, "Now running Ombrel in Interactive Terminal Chat mode.\nType /quit or /exit to end session.\n"));
    // One answer for the one real line: the blank lines get the next prompt at
    // once, and nothing after /exit is read. (The tiny model's answer is random
    // text, so only the prompts around it are checked.)
    EXPECT_TRUE(has(r.out, "System Prompt:\nYou are terse.\n\n> "));
    // The first "> " follows the answer and reads the empty line, the second reads the line of
    // three blanks, and the third reads /exit. The closing message then follows directly on the
    // same line.
    EXPECT_TRUE(has(r.out, "\n\n> > > Server was not started, main function complete. Idling.")) << r.out;
    // Engine output is silenced during the answer.
    EXPECT_FALSE(has(r.out.substr(r.out.find("Interactive")), "Processed"));
}

TEST(Launch, TerminalChatEndsCleanlyAtEndOfInput) {
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--cli"}, "/quit\n");
    EXPECT_EQ(r.exit_code, 0);
    // With empty input the first read meets the end of the stream. That has to end the chat as
    // /quit does, since a loop that merely asked again would not stop.
    r = run_ombrel({"--model", obxtest::tiny_model(), "--cli"}, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Server was not started, main function complete. Idling."));
}

// The header is kept without its line break because the file test uses it in two ways: followed by
// a break at the start of the file, and alone to show that it does not come back.
const char *bench_header =
    "Timestamp,Backend,Layers,Model,MaxCtx,GenAmount,ProcessingTime,ProcessingSpeed,GenerationTime,GenerationSpeed,"
    "TotalTime,Output,Flags";

TEST(Launch, BenchmarkToStdout) {
    auto r =
        run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", "--contextsize", "512", "--promptlimit", "16"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Lines whose values depend on the machine, such as the speeds, are checked by label alone.
    // MaxCtx and GenAmount repeat the options given above, so their numbers are checked too.
    for (auto line : {"Running benchmark (Not Saved)...", "Benchmark Completed - v1.87.4 Results:",
                      "Flags: NoAVX2=False Threads=", "Backend: ombrel_default", "Layers: 0", "Model: tiny",
                      "MaxCtx: 512", "GenAmount: 16", "ProcessingSpeed: ", "GenerationSpeed: ",
                      "Server was not started, main function complete. Idling."})
        EXPECT_TRUE(has(r.out, line)) << line << " missing in:\n" << r.out;
    size_t at = r.out.find("Output: ");
    // This has to stop the test on failure: npos + 8 would wrap around to 7 and the cut below
    // would take unrelated text.
    ASSERT_NE(at, std::string::npos);
    // The label "Output: " is 8 characters long, so the sample starts at at + 8 and runs to the
    // end of that line.
    std::string sample = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
    // The bound is counted in bytes: eight characters of at most four UTF-8 bytes each make 32.
    EXPECT_LE(sample.size(), 8u * 4);
}

TEST(Launch, BenchmarkFileGetsHeaderThenAppends) {
    obxtest::TempDir dir;
    std::string csv = dir.file("bench.csv");
    std::vector<std::string> a = {"--model", obxtest::tiny_model(), "--benchmark", csv,
                                  "--contextsize", "512", "--promptlimit", "8"};
    auto r = run_ombrel(a);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Running benchmark (Save to File: " + csv + ")..."));
    std::string first = obxtest::read_file(csv);
    const std::string header = std::string(bench_header) + "\n";
    ASSERT_EQ(first.rfind(header, 0), 0u) << first;
    EXPECT_EQ(first.substr(header.size(), 2), "20") << first; // the record starts with its timestamp
    // A record is written without a line break after it. The next run supplies the break, which is
    // why the second file has to begin with the first one's content plus "\n".
    EXPECT_NE(first.back(), '\n');

    ASSERT_EQ(run_ombrel(a).exit_code, 0);
    std::string second = obxtest::read_file(csv);
    ASSERT_EQ(second.rfind(first + "\n", 0), 0u) << second;
    // The extra 1 skips the line break between the records, so what remains is the second record
    // alone.
    std::string record = second.substr(first.size() + 1);
    EXPECT_EQ(record.find(bench_header), std::string::npos); // no second header
    EXPECT_TRUE(has(record, ",ombrel_default")) << record;
    // Model, MaxCtx and GenAmount are neighbouring columns, so one search checks their values and
    // their order.
    EXPECT_TRUE(has(record, ",tiny,512,8,")) << record;
    EXPECT_TRUE(has(record, "+00:00,")) << record;
    EXPECT_TRUE(has(record, ",NoAVX2=False Threads=")) << record;
}

TEST(Launch, BenchmarkRefusesFileOverOneMegabyte) {
    obxtest::TempDir dir;
    std::string csv = dir.file("big.csv");
    // One byte over 1000000 is enough to be refused, so the limit is a decimal megabyte and not
    // 1048576 bytes. The benchmark itself still runs and ends with code 0; the file is left
    // exactly as it was.
    std::string big(1000001, 'x');
    obxtest::write_file(csv, big);
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", csv, "--contextsize", "512",
                         "--promptlimit", "4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Warning: The benchmark CSV output file you selected exceeds 1MB."));
    EXPECT_TRUE(has(r.out, "For safety, benchmark output will not be saved."));
    EXPECT_TRUE(has(r.out, "Running benchmark (Not Saved)..."));
    EXPECT_EQ(obxtest::read_file(csv), big);
}

TEST(Launch, ExportConfigAndTemplateNamesAndMode) {
    obxtest::TempDir dir;
    struct Case {
        std::string option, given, written;
    } cases[] = {{"--exportconfig", "mine", "mine.obxs"},
                 {"--exporttemplate", "mine.obxt", "mine.obxt"},
                 {"--exporttemplate", "other.obxs", "other.obxs.obxt"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        // No model is named, yet the run ends with code 0, so an export does not need one. The
        // name carries a full path here, and the suffix rule applies to its end.
        auto r = run_ombrel({c.option, dir.file(c.given), "--contextsize", "8192", "--password", "pw"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Saved configuration file as " + dir.file(c.written) +
                                   "\nIt can be loaded with --config [filename] in future."));
        struct stat st {};
        ASSERT_EQ(stat(dir.file(c.written).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        json j = json::parse(obxtest::read_file(dir.file(c.written)));
        EXPECT_EQ(j["contextsize"], 8192);
        bool tmpl = c.option == "--exporttemplate";
        EXPECT_EQ(j["istemplate"], tmpl);
        // Both branches are wrapped in json because the two sides of the conditional need a common
        // type. A template drops the password, while a settings file keeps it as given.
        EXPECT_EQ(j["password"], tmpl ? json(nullptr) : json("pw"));
        EXPECT_FALSE(has(r.out, "Load Text Model")); // a one-off tool ends the run
    }
}

TEST(Launch, CommandLineOverridesLoadedFile) {
    obxtest::TempDir dir;
    std::string cfg = dir.file("run.obxs");
    // The model and the benchmark mode come from the file, so the command line needs neither. The
    // value "stdout" prints the result instead of naming a file to save to.
    obxtest::write_file(cfg, json_dumps({{"model_param", obxtest::tiny_model()},
                                         {"contextsize", 1024},
                                         {"promptlimit", 4},
                                         {"benchmark", "stdout"},
                                         {"unknown_future_key", "x"}}));
    // The typed 512 replaces the file's 1024, while promptlimit is not typed and so keeps the
    // file's 4, seen below as GenAmount.
    auto r = run_ombrel({"--config", cfg, "--contextsize", "512"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Loading .obxs configuration file..."));
    EXPECT_TRUE(has(r.out, "Overriding Config Value: contextsize\n"));
    EXPECT_TRUE(has(r.out, "MaxCtx: 512"));
    EXPECT_TRUE(has(r.out, "GenAmount: 4"));

    // The same file given in place of a model.
    r = run_ombrel({cfg});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "MaxCtx: 1024"));
}

TEST(Launch, SaveDataFileAndGenAmountClampAtStart) {
    obxtest::TempDir dir;
    // The requested 2048 exceeds half of the 512 context, so it is lowered to 256. The data path
    // lacks both its folder and its suffix, and the start supplies the two.
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", "--contextsize", "512", "--promptlimit", "4",
                         "--savedatafile", dir.file("store/data"), "--defaultgenamt", "2048"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string path = dir.file("store/data.jsondb");
    EXPECT_TRUE(has(r.out, "File '" + path + "' did not exist. Created new savedatafile.")) << r.out;
    EXPECT_EQ(obxtest::read_file(path), "{}");
    // At most half the context.
    EXPECT_TRUE(has(r.out, "\"defaultgenamt\": 256")) << r.out;

    // A settings file is not range-checked like the command line: the start clamps.
    std::string cfg = dir.file("small.obxs");
    obxtest::write_file(cfg, json_dumps({{"model_param", obxtest::tiny_model()},
                                         {"benchmark", "stdout"},
                                         {"promptlimit", 4},
                                         {"contextsize", 8192},
                                         {"defaultgenamt", 5},
                                         {"savedatafile", path}}));
    // The save file left by the first run is found and loaded this time. The amount of 5 is raised
    // to the lower bound of 128.
    r = run_ombrel({"--config", cfg});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Loaded existing savedatafile at '" + path + "'."));
    EXPECT_TRUE(has(r.out, "\"defaultgenamt\": 128"));
    obxtest::write_file(cfg, json_dumps({{"model_param", obxtest::tiny_model()},
                                         {"benchmark", "stdout"},
                                         {"promptlimit", 4},
                                         {"contextsize", 8192},
                                         {"defaultgenamt", 9000}}));
    // Half of 8192 would allow 4096, but the amount also has a fixed upper bound, so 9000 ends at
    // 2048.
    r = run_ombrel({"--config", cfg});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"defaultgenamt\": 2048"));
}

TEST(Launch, SettingsLineMasksSecrets) {
    // A benchmark run is used because it prints the settings line, which a plain one-shot prompt
    // keeps back.
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", "--contextsize", "512", "--promptlimit", "4",
                         "--password", "hunter2", "--hordekey", "hk-secret", "--adminpassword", "adm-secret"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The search covers the whole output and not just the settings line, so a secret repeated in a
    // later line, such as the benchmark's flags, would be caught as well.
    for (auto secret : {"hunter2", "hk-secret", "adm-secret"}) EXPECT_FALSE(has(r.out, secret)) << secret;
    // The mask has eight characters although the password has seven, so its length is not given
    // away.
    EXPECT_TRUE(has(r.out, "\"password\": \"********\""));
    EXPECT_TRUE(has(r.out, "ApiKeyPassword"));
}

TEST(Launch, AdminWithoutFolderIsTurnedOff) {
    // Debug mode is needed to see the warning, since a one-shot prompt otherwise prints nothing
    // but its answer. The missing folder turns admin off without ending the run, hence code 0.
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--prompt", "x", "--promptlimit", "2", "--admin",
                         "--debugmode", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\nWARNING: Admin was set without selecting an admin directory. Admin cannot be used.\n\n"));
}

TEST(Launch, GpuLayerDecisions) {
    // A layer count with the CPU backend is dropped with a warning.
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", "--contextsize", "512", "--promptlimit", "4",
                         "--gpulayers", "5", "--usecpu"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "WARNING: GPU layers is set, but a GPU backend was not selected! GPU will not be used!"));
    EXPECT_TRUE(has(r.out, "Layers: 0"));

    // 0 layers skips the backend choice and the fitting entirely.
    r = run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", "--contextsize", "512", "--promptlimit", "4",
                    "--gpulayers", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(has(r.out, "Trying to assign one for you automatically"));
    EXPECT_FALSE(has(r.out, "GPU layers"));
}

TEST(Launch, PostLoadCommandRunsBeforeTheDirectModeEnds) {
    obxtest::TempDir dir;
    std::string marker = dir.file("ran");
    // The redirection works only if the command goes through a shell, and the quotes keep the path
    // whole should it contain blanks.
    auto r = run_ombrel({"--model", obxtest::tiny_model(), "--benchmark", "--contextsize", "512", "--promptlimit", "4",
                         "--onready", "echo done > '" + marker + "'"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Starting Post-Load subprocess..."));
    // The file is read as soon as the program has ended, without waiting, so the command must have
    // finished its work by then.
    EXPECT_EQ(obxtest::read_file(marker), "done\n");
}

} // namespace
