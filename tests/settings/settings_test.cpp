/*
 * Checks how command lines, settings files and old-style options become a Settings record, and how
 * a record turns back into JSON. Many tests go through parse_ok or parse_error, which run
 * parse_command_line on a fresh record and hand back either the record or the error text. The
 * legacy tests run convert_outdated_args on JSON maps and on a parsed record, and the file tests
 * pass records through settings_to_json and settings_update_from_json. Others look at the help
 * text, the default thread count and the exit codes of the real binary.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "settings/settings.h"
#include "support/test_support.h"

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test therefore goes on with whatever the record holds, and the parser's output is in
// the failure message.
Settings parse_ok(const std::vector<std::string> &argv) {
    Settings s;
    ParseResult r = parse_command_line(argv, s);
    EXPECT_TRUE(r.ok) << r.output;
    return s;
}

// Requires exit code 2 for each rejected line and returns the text for the caller to search. The
// record is thrown away, so nothing is claimed about its state after an error.
std::string parse_error(const std::vector<std::string> &argv) {
    Settings s;
    ParseResult r = parse_command_line(argv, s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exit_code, 2);
    return r.output;
}

} // namespace

TEST(CommandLine, DefaultsOfAnEmptyLine) {
    Settings s = parse_ok({});
    // No value at all, which differs from empty text. The positional port_param and the option's
    // port are separate fields with the same default.
    EXPECT_FALSE(s.model_param.has_value());
    EXPECT_EQ(s.port_param, 5001);
    EXPECT_EQ(s.port, 5001);
    EXPECT_EQ(s.contextsize, 4096);
    EXPECT_EQ(s.gpulayers, -1);
    EXPECT_EQ(s.multiuser, 1);
    EXPECT_EQ(s.parallel, 1);
    EXPECT_EQ(s.blasbatchsize, 512);
    EXPECT_EQ(s.defaultgenamt, 512);
    EXPECT_EQ(s.draftgpulayers, 999);
    EXPECT_EQ(s.chatcompletionsadapter, "AutoGuess");
    EXPECT_EQ(s.ropeconfig, (RealList{0.0, 10000.0}));
    EXPECT_FALSE(s.usecublas.has_value());
    EXPECT_FALSE(s.password.has_value());
    EXPECT_FALSE(s.benchmark.has_value());
    EXPECT_TRUE(s.model.empty());
    EXPECT_TRUE(s.onready.empty());
    // The number depends on the machine, so it is compared with the function that works it out.
    EXPECT_EQ(s.threads, get_default_threads());
    EXPECT_GE(s.threads, 1);
}

TEST(CommandLine, OptionalValuesStoreTheirConstantWhenGivenAlone) {
    // Each option is followed by another option or by the end of the line, so it takes its
    // constant. For gpulayers that is 1, not the default of -1 it has when absent.
    Settings s = parse_ok({"--gpulayers", "--debugmode", "--multiuser", "--sdclamped", "--benchmark"});
    EXPECT_EQ(s.gpulayers, 1);
    EXPECT_EQ(s.debugmode, 1);
    EXPECT_EQ(s.multiuser, 1);
    EXPECT_EQ(s.sdclamped, 512);
    EXPECT_EQ(s.benchmark, "stdout");

    // "-1" begins with a dash but is read as the value of --gpulayers, not as another option.
    Settings v = parse_ok({"--gpulayers", "-1", "--multiuser", "0", "--benchmark", "out.csv", "--sdclamped", "768"});
    EXPECT_EQ(v.gpulayers, -1);
    EXPECT_EQ(v.multiuser, 0);
    EXPECT_EQ(v.benchmark, "out.csv");
    EXPECT_EQ(v.sdclamped, 768);
}

TEST(CommandLine, ListsAndWords) {
    // Given without words, the option yields a list that is present but empty. An absent option
    // leaves no list, so code must test has_value before looking at the words.
    Settings empty = parse_ok({"--usecublas"});
    ASSERT_TRUE(empty.usecublas.has_value());
    EXPECT_TRUE(empty.usecublas->empty());

    // --usehipblas is a second spelling that fills the same usecublas field. The GPU number stays
    // text, as the list mixes it with words.
    Settings words = parse_ok({"--usehipblas", "lowvram", "1", "mmq"});
    EXPECT_EQ(words.usecublas, (TextList{"lowvram", "1", "mmq"}));

    // Given values replace a default list as a whole: one --ropeconfig number leaves one entry,
    // not the default second one of 10000. "echo hi" is one argument and stays one entry, with no
    // splitting at the space.
    Settings s = parse_ok({"--usevulkan", "0", "2", "--tensor_split", "7", "3", "--ropeconfig", "0.25",
                           "--onready", "echo hi", "--config", "x.obxs", "--ssl", "c.pem", "k.pem"});
    EXPECT_EQ(s.usevulkan, (std::vector<int>{0, 2}));
    EXPECT_EQ(s.tensor_split, (RealList{7, 3}));
    EXPECT_EQ(s.ropeconfig, (RealList{0.25}));
    EXPECT_EQ(s.onready, (TextList{"echo hi"}));
    EXPECT_EQ(s.config, (TextList{"x.obxs"}));
    EXPECT_EQ(s.ssl, (TextList{"c.pem", "k.pem"}));

    // The batch size is checked against a list that includes -1. The rejected lines below show
    // that 100 is not on it.
    Settings clb = parse_ok({"--useclblast", "1", "0", "--quantkv", "2", "--blasbatchsize", "-1"});
    EXPECT_EQ(clb.useclblast, (std::vector<int>{1, 0}));
    EXPECT_EQ(clb.quantkv, 2);
    EXPECT_EQ(clb.blasbatchsize, -1);
}

TEST(CommandLine, PositionalsAndSpellings) {
    Settings s = parse_ok({"model.gguf", "5005", "--contextsize=5000", "--thr", "6"});
    EXPECT_EQ(s.model_param, "model.gguf");
    EXPECT_EQ(s.port_param, 5005);
    EXPECT_EQ(s.contextsize, 5000); // not a listed size, but within range
    EXPECT_EQ(s.threads, 6);        // unique prefix of --threads

    // --model takes words until the next option, so b.gguf joins the list and does not become the
    // positional model.
    Settings m = parse_ok({"--model", "a.gguf", "b.gguf", "--password", "secret"});
    EXPECT_EQ(m.model, (TextList{"a.gguf", "b.gguf"}));
    EXPECT_EQ(m.password, "secret");
}

// Each case names the part of the message that matters. Range cases lie outside the limits, such
// as 65 for [1, 64]. In a conflict the later option is usually blamed, but for "m.gguf --model
// x.gguf" the message names model_param although it came first. "--s" fits several options,
// whereas "--thr" above fits one.
TEST(CommandLine, RejectedLines) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{"--contextsize", "100"}, "argument --contextsize: must be within [256, 262144]"},
        {{"--contextsize", "300000"}, "argument --contextsize: must be within [256, 262144]"},
        {{"--contextsize", "big"}, "argument --contextsize: must be a valid int"},
        {{"--defaultgenamt", "4096"}, "argument --defaultgenamt: must be within [128, 2048]"},
        {{"--parallel", "0"}, "argument --parallel: must be within [1, 64]"},
        {{"--parallel", "65"}, "argument --parallel: must be within [1, 64]"},
        {{"--useclblast", "9", "0"}, "argument --useclblast: invalid choice: 9"},
        {{"--useclblast", "1"}, "argument --useclblast: expected 2 arguments"},
        {{"--usecpu", "--usevulkan"}, "argument --usevulkan: not allowed with argument --usecpu"},
        {{"--noblas", "--usecublas"}, "argument --usecublas: not allowed with argument --noblas"},
        {{"m.gguf", "--model", "x.gguf"}, "argument model_param: not allowed with argument --model"},
        {{"--port", "5002", "x.gguf", "5003"}, "not allowed with argument --port"},
        {{"--showgui", "--skiplauncher"}, "not allowed with argument --showgui"},
        {{"--sdquant", "--sdlora", "l.safetensors"}, "not allowed with argument --sdquant"},
        {{"--usecublas", "fast"}, "argument --usecublas: invalid choice: 'fast'"},
        {{"--quantkv", "5"}, "argument --quantkv: invalid choice: 5 (choose from 0, 1, 2)"},
        {{"--blasbatchsize", "100"}, "argument --blasbatchsize: invalid choice: 100"},
        {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
        {{"--port"}, "argument --port: expected one argument"},
        {{"--model"}, "argument --model: expected at least one argument"},
        {{"--sdloramult", "x"}, "argument --sdloramult: invalid float value: 'x'"},
        {{"--nosuchoption"}, "unrecognized arguments: --nosuchoption"},
        {{"a.gguf", "5002", "extra"}, "unrecognized arguments: extra"},
        {{"--launch=yes"}, "argument --launch: ignored explicit argument 'yes'"},
        {{"--s", "x"}, "ambiguous option: --s"},
    };
    // The usage text must come with every one of these errors, not just the message itself.
    for (auto &c : cases) {
        std::string out = parse_error(c.argv);
        EXPECT_NE(out.find("usage: ombrel"), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << "argv[0]=" << c.argv[0] << "\n" << out;
    }
}

TEST(CommandLine, HelpListsEverySectionAndHidesHiddenOptions) {
    std::string h = help_text();
    for (const char *heading : {"Ombrel Server - Version 1.87.4", "positional arguments:", "Advanced Commands:",
                                "Horde Worker Commands:", "Image Generation Commands:",
                                "Whisper Transcription Commands:", "TTS Narration Commands:",
                                "Embeddings Model Commands:", "Administration Commands:",
                                "--usecublas, --usehipblas [[lowvram|normal] [main GPU ID] [mmq|nommq] [rowsplit] ...]",
                                "Port to listen on. (Defaults to 5001)"})
        EXPECT_NE(h.find(heading), std::string::npos) << heading;
    // Hidden does not mean removed: --noblas and --hordeconfig are still parsed in other tests
    // here, so old command lines keep working.
    for (const char *hidden : {"--hordeconfig", "--sdconfig", "--noblas", "--nommap", "Deprecated Commands"})
        EXPECT_EQ(h.find(hidden), std::string::npos) << hidden;
}

TEST(CommandLine, RealBinaryExitCodes) {
    auto version = obxtest::run_ombrel({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "1.87.4\n");

    auto help = obxtest::run_ombrel({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Administration Commands:"), std::string::npos);

    // The error goes to the error stream and the standard output stays empty, so a script reading
    // the output does not take the message for a result.
    auto bad = obxtest::run_ombrel({"--contextsize", "100"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("argument --contextsize: must be within [256, 262144]"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

// Half the processors less one fits several cases: 16 gives 7, 8 gives 3, and 64 on AMD gives 31.
// Small counts depart from it, as 4 gives 2, and a count of 0 still gives 1 thread. The Intel
// description brings 64 processors down to 8 instead of 31.
TEST(DefaultThreads, FromProcessorCount) {
    struct Case {
        int cpus;
        const char *desc;
        int want;
    } cases[] = {{16, "", 7}, {8, "", 3}, {4, "", 2}, {1, "", 1}, {0, "", 1}, {2, "", 1},
                 {64, "Intel(R) Xeon(R)", 8}, {64, "AMD EPYC", 31}, {200, "", 48}};
    for (auto &c : cases) {
        std::string note;
        EXPECT_EQ(default_threads_for(c.cpus, c.desc, &note), c.want) << c.cpus << " " << c.desc;
        // 200 processors would give 200 / 2 - 1 = 99, which is cut to 48 and reported. The lower
        // Intel figure is applied without a note.
        if (c.cpus == 200)
            EXPECT_EQ(note, "Auto CPU Threads capped at 48 (instead of 99). You can override this by passing an "
                            "explicit number of --threads.");
        else
            EXPECT_EQ(note, "");
    }
}

TEST(LegacyRewrite, SettingsMaps) {
    // The old list goes by position: file, "clamped", thread count, "quant". "clamped" turns into
    // 512, the constant a bare --sdclamped gives, and the text "4" becomes a number.
    json sd = {{"sdconfig", {"a.safetensors", "clamped", "4", "quant"}}};
    convert_outdated_args(sd);
    EXPECT_EQ(sd["sdmodel"], "a.safetensors");
    EXPECT_EQ(sd["sdclamped"], 512);
    EXPECT_EQ(sd["sdthreads"], 4);
    EXPECT_EQ(sd["sdquant"], true);

    // With four entries the key is present but the worker name is not, and then neither is taken
    // over. The five-entry list below sets both.
    json horde = {{"hordeconfig", {"name", "120", "2048", "key"}}};
    convert_outdated_args(horde);
    EXPECT_EQ(horde["hordemodelname"], "name");
    EXPECT_EQ(horde["hordegenlen"], 120);
    EXPECT_EQ(horde["hordemaxctx"], 2048);
    EXPECT_FALSE(horde.contains("hordekey"));
    EXPECT_FALSE(horde.contains("hordeworkername"));

    json horde5 = {{"hordeconfig", {"name", "120", "2048", "key", "worker"}}};
    convert_outdated_args(horde5);
    EXPECT_EQ(horde5["hordekey"], "key");
    EXPECT_EQ(horde5["hordeworkername"], "worker");

    // Here the old model key holds plain text, while the next map has a list. Both forms must end
    // up in model_param.
    json model = {{"model", "x.gguf"}};
    convert_outdated_args(model);
    EXPECT_EQ(model["model_param"], "x.gguf");

    // An empty model_param counts as unset, so the first model of the list fills it. The old
    // noblas and failsafe flags switch on usecpu and noavx2.
    json flags = {{"noblas", true}, {"failsafe", true}, {"model", json::array({"first.gguf", "b"})},
                  {"model_param", ""}};
    convert_outdated_args(flags);
    EXPECT_EQ(flags["usecpu"], true);
    EXPECT_EQ(flags["noavx2"], true);
    EXPECT_EQ(flags["model_param"], "first.gguf");

    // The third entry should be a thread count. Text that is no number raises an error and is not
    // replaced by a default.
    json bad = {{"sdconfig", {"a", "b", "four"}}};
    EXPECT_THROW(convert_outdated_args(bad), std::invalid_argument);
}

TEST(LegacyRewrite, OnTheRecord) {
    // The same rewriting on a parsed record instead of a map. A list of two entries is enough to
    // set the name and the length.
    Settings s = parse_ok({"--failsafe", "--model", "m.gguf", "--hordeconfig", "horse", "50"});
    convert_outdated_args(s);
    EXPECT_TRUE(s.noavx2);
    EXPECT_EQ(s.model_param, "m.gguf");
    EXPECT_EQ(s.hordemodelname, "horse");
    EXPECT_EQ(s.hordegenlen, 50);
    EXPECT_TRUE(s.failsafe); // old fields stay
}

TEST(SettingsFile, RoundTripKeepsUnknownKeysAndNulls) {
    Settings s = parse_ok({"--contextsize", "8192", "--usecublas", "normal", "1"});
    json j = settings_to_json(s);
    EXPECT_EQ(j["contextsize"], 8192);
    // Options without a value are written as null, so the key is still in the file.
    EXPECT_TRUE(j["password"].is_null());
    EXPECT_EQ(j["ropeconfig"], json::array({0.0, 10000.0}));
    // The JSON object keeps the order in which keys were added, and model_param is the first one
    // written.
    EXPECT_EQ(j.begin().key(), "model_param");
    // The post-load command's default is empty text; a given one is a list of one.
    EXPECT_EQ(j["onready"], "");
    EXPECT_EQ(settings_to_json(parse_ok({"--onready", "echo hi"}))["onready"], json::array({"echo hi"}));

    // Stands for a file from elsewhere: an unknown key is added and some known ones are given in
    // looser forms that the reader must accept.
    json file = j;
    file["futurekey"] = {{"nested", 1}};
    file["threads"] = "12";        // a number written as text
    file["onready"] = "";          // the empty default as text
    file["lora"] = "one.gguf";     // one text for a list
    Settings back;
    // Known keys are converted to the type of their field, so "12" becomes 12 and a single text
    // becomes a list of one, while empty text for onready becomes an empty list. Keys the record
    // does not know go into extra, and settings_to_json writes them out again.
    settings_update_from_json(back, file);
    EXPECT_EQ(back.contextsize, 8192);
    EXPECT_EQ(back.usecublas, (TextList{"normal", "1"}));
    EXPECT_EQ(back.threads, 12);
    EXPECT_TRUE(back.onready.empty());
    EXPECT_EQ(back.lora, (TextList{"one.gguf"}));
    EXPECT_EQ(back.extra["futurekey"]["nested"], 1);
    json again = settings_to_json(back);
    EXPECT_EQ(again["futurekey"]["nested"], 1);
    // Compares the exact text, so the space after the colon is part of what json_dumps must
    // produce.
    EXPECT_EQ(json_dumps(again).find("\"futurekey\": {\"nested\": 1}") != std::string::npos, true);
}

// --rpc came after the file format: files of users who never set it must not change.
TEST(SettingsFile, RpcIsWrittenOnlyWhenSet) {
    json plain = settings_to_json(parse_ok({"--contextsize", "2048"}));
    EXPECT_FALSE(plain.contains("rpc"));
    Settings s = parse_ok({"--rpc", "10.0.0.2:50052,10.0.0.3:50052", "--tensor_split", "1", "1"});
    EXPECT_EQ(s.rpc, "10.0.0.2:50052,10.0.0.3:50052");
    json j = settings_to_json(s);
    EXPECT_EQ(j["rpc"], "10.0.0.2:50052,10.0.0.3:50052");
    // In table order, after tensor_split, and back again from a file.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Gives the key's position in the written order. A missing key yields keys.size() instead of
    // stopping the test.
    auto at = [&](const char *k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_EQ(at("rpc"), at("tensor_split") + 1);
    Settings back;
    settings_update_from_json(back, j);
    EXPECT_EQ(back.rpc, s.rpc);
    // One key more than the plain file. tensor_split was set as well but adds nothing to the
    // count, because it is written even when unset.
    EXPECT_EQ(keys.size(), plain.size() + 1);
}

TEST(CommandLine, RpcAppearsInHelp) {
    const std::string help = help_text();
    EXPECT_NE(help.find("--rpc HOST:PORT[,HOST:PORT...]"), std::string::npos);
    // The help has to keep telling users that this connection has no authentication, so rewording
    // the text must not drop it.
    EXPECT_NE(help.find("no authentication"), std::string::npos);
}
