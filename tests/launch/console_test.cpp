// The console printer's levels and cut, and output suppression at the file
// descriptor level (where the engine library writes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/console.h"

namespace {

struct Levels {
    int debugmode;
    bool quiet;
};

std::string printed(const std::string &text, int importance, Levels lv) {
    console_debugmode = lv.debugmode;
    console_quiet = lv.quiet;
    testing::internal::CaptureStdout();
    utfprint(text, importance);
    std::string out = testing::internal::GetCapturedStdout();
    console_debugmode = 0;
    console_quiet = false;
    return out;
}

TEST(Utfprint, ImportanceRules) {
    struct Case {
        Levels lv;
        bool shown[3]; // importance 0, 1, 2
    } cases[] = {
        {{0, false}, {false, true, true}},  {{0, true}, {false, false, true}},
        {{-1, false}, {false, false, true}}, {{1, false}, {true, true, true}},
        {{1, true}, {false, false, true}},  {{2, false}, {true, true, true}},
    };
    for (const auto &c : cases) {
        for (int imp = 0; imp < 3; imp++) {
            SCOPED_TRACE("debugmode " + std::to_string(c.lv.debugmode) + " quiet " + std::to_string(c.lv.quiet) +
                         " importance " + std::to_string(imp));
            EXPECT_EQ(printed("line", imp, c.lv), c.shown[imp] ? "line\n" : "");
        }
    }
}

TEST(Utfprint, LongTextIsCutInCodePoints) {
    // 32001 two-byte characters: one is cut, never half of one.
    std::string e_acute = "\xc3\xa9";
    std::string text;
    for (int i = 0; i < 32001; i++) text += e_acute;
    std::string out = printed(text, 2, {0, false});
    std::string expect;
    for (int i = 0; i < 32000; i++) expect += e_acute;
    EXPECT_EQ(out, expect + "... (+1 chars)\n");

    // Debug mode allows 64000; exactly at the limit nothing is cut.
    std::string ascii(64000, 'a');
    EXPECT_EQ(printed(ascii, 2, {1, false}), ascii + "\n");
    EXPECT_EQ(printed(ascii + "bc", 2, {1, false}), ascii + "... (+2 chars)\n");
}

TEST(SuppressStdout, SilencesDescriptorWritesAndRestores) {
    testing::internal::CaptureStdout();
    printf("before\n");
    fflush(stdout);
    suppress_stdout();
    suppress_stdout(); // a second call changes nothing
    printf("hidden printf\n");
    std::cout << "hidden stream" << std::endl;
    ssize_t n = write(STDOUT_FILENO, "hidden raw\n", 11); // as a native library would
    (void)n;
    restore_stdout();
    restore_stdout(); // a second call changes nothing
    printf("after\n");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before\nafter\n");
}

TEST(SuppressStdout, SilencesStandardErrorToo) {
    testing::internal::CaptureStderr();
    suppress_stdout();
    ssize_t n = write(STDERR_FILENO, "hidden\n", 7);
    (void)n;
    restore_stdout();
    fprintf(stderr, "shown\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
}

} // namespace
