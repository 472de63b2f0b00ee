// obx-tinymodel's command line: help, refused options, and that neither ever
// leaves a file behind in the folder it runs in.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the tool with `args` in the folder `cwd`.
obxtest::RunResult run_tool_in(const std::string &cwd, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, obxtest::bin_dir() + "/obx-tinymodel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return obxtest::run(argv, "", 120);
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

} // namespace

TEST(TinyModelArgs, HelpPrintsUsageAndWritesNothing) {
    if (!fs::exists(obxtest::bin_dir() + "/obx-tinymodel")) GTEST_SKIP() << "obx-tinymodel is not built";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"out.gguf", "--help"}, {"--size", "tiny", "-h"}}) {
        SCOPED_TRACE(args.back());
        obxtest::TempDir dir;
        obxtest::RunResult r = run_tool_in(dir.path, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("usage: obx-tinymodel OUT.gguf"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{});
    }
}

TEST(TinyModelArgs, OutputNameStartingWithDashIsRefused) {
    if (!fs::exists(obxtest::bin_dir() + "/obx-tinymodel")) GTEST_SKIP() << "obx-tinymodel is not built";
    // Unknown options, a lone dash, and an option whose value is missing
    // (the option itself would otherwise become the output name).
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--bogus"}, {"-"}, {"-x.gguf", "--size", "tiny"},
                                                 {"--size"}, {"--ctx"}, {"--merges"}, {"--lora", "--outetts"}}) {
        SCOPED_TRACE(args.front() + " ... " + args.back());
        obxtest::TempDir dir;
        obxtest::RunResult r = run_tool_in(dir.path, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("usage: obx-tinymodel OUT.gguf"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{});
    }
    // The same way of running the tool does write a model under a plain name.
    obxtest::TempDir dir;
    obxtest::RunResult r = run_tool_in(dir.path, {"plain.gguf", "--size", "tiny"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"plain.gguf"});
}
