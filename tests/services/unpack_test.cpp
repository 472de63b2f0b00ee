// Unpacking the program's files into a folder, and the stale extraction folder cleanup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "common/program_paths.h"
#include "services/fake_http.h"
#include "services/unpack.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Builds a small program folder in a temporary place and makes it the program directory that
// unpack_to_dir copies from. That directory is set through set_program_directory and outlives the
// object, so the destructor points it back at the test binaries' folder for later tests. Keep the
// instance alive for as long as a test unpacks or reads from it.
struct ProgramDir {
    obxtest::TempDir dir;
    obxtest::TempDir outside; // holds the target of the folder's link
    ProgramDir() {
        obxtest::write_file(dir.file("ombrel_default.so"), "engine");
        // A mode a plain new file would not get by default, so the copy test can tell kept
        // permissions from fresh ones.
        fs::permissions(dir.file("ombrel_default.so"), fs::perms(0750));
        fs::create_directory(dir.file("obx_adapters"));
        obxtest::write_file(dir.file("obx_adapters/ChatML.json"), "{}");
        obxtest::write_file(dir.file("lanthe.embd"), "page");
        // Two days back, so a copy stamped with the time of copying cannot match it.
        fs::last_write_time(dir.file("lanthe.embd"), fs::file_time_type::clock::now() - std::chrono::hours(48));
        obxtest::write_file(outside.file("linked.txt"), "through a link");
        // The target lies outside the program folder, so the copy holds its text only if the link
        // was followed.
        fs::create_symlink(outside.file("linked.txt"), dir.file("link.txt"));
        set_program_directory(dir.path);
    }
    ~ProgramDir() { set_program_directory(obxtest::bin_dir()); }
};

struct Box {
    UnpackNotice kind;
    std::string title, message;
};

} // namespace

TEST(Unpack, CopiesTheProgramFolderIntoAnEmptyFolder) {
    ProgramDir program;
    obxtest::TempDir dest;
    std::vector<Box> boxes;
    // The callback records each notice in order, which lets the test check that the start message
    // comes before the success message.
    unpack_to_dir(dest.path, [&](UnpackNotice k, const std::string &t, const std::string &m) {
        boxes.push_back({k, t, m});
    });
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, "Unpack Starting");
    EXPECT_EQ(boxes[0].message,
              "Ombrel will be extracted to " + dest.path + "\nThis process may take several seconds to complete.");
    EXPECT_EQ(boxes[1].title, "Ombrel Unpack Success");
    EXPECT_EQ(boxes[1].message, "Ombrel successfully extracted to " + dest.path);
    EXPECT_EQ(obxtest::read_file(dest.file("obx_adapters/ChatML.json")), "{}");
    EXPECT_EQ(fs::status(dest.file("ombrel_default.so")).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::last_write_time(dest.file("lanthe.embd")), fs::last_write_time(program.dir.file("lanthe.embd")));
    // The link arrives as a regular file with the target's content, so the unpacked folder does
    // not depend on a path elsewhere.
    EXPECT_FALSE(fs::is_symlink(dest.file("link.txt")));
    EXPECT_EQ(obxtest::read_file(dest.file("link.txt")), "through a link");
}

TEST(Unpack, RefusesFoldersThatAreNotEmptyOrInvalid) {
    ProgramDir program;
    obxtest::TempDir full;
    obxtest::write_file(full.file("a"), "x");
    fs::create_directory(program.dir.file("inside"));
    const std::string refused = "The target folder is not empty or invalid. Please select an empty folder.";
    // Five ways to be refused: a folder with a file in it, a path that does not exist, a plain
    // file, an empty folder inside the program folder itself, and empty text. The fourth is empty
    // and valid, so its place alone rules it out.
    for (std::string dest : {full.path, full.file("missing"), full.file("a"), program.dir.file("inside"),
                             std::string("")}) {
        std::vector<Box> boxes;
        unpack_to_dir(dest, [&](UnpackNotice k, const std::string &t, const std::string &m) {
            boxes.push_back({k, t, m});
        });
        // A single box means the refusal came without the "Unpack Starting" notice first.
        ASSERT_EQ(boxes.size(), 1u) << dest;
        EXPECT_EQ(boxes[0].kind, UnpackNotice::warning);
        EXPECT_EQ(boxes[0].title, "Invalid Selection");
        EXPECT_EQ(boxes[0].message, refused);
    }
    EXPECT_TRUE(fs::is_empty(program.dir.file("inside")));
}

// `--unpack` from the command line: the copy is a program that runs on its own.
TEST(Unpack, CommandLineCopyRuns) {
    obxtest::TempDir program, dest;
    // The program gets a folder of its own with just two files, so the unpacked set is small and
    // known.
    fs::copy_file(obxtest::bin_dir() + "/ombrel", program.file("ombrel"));
    fs::permissions(program.file("ombrel"), fs::perms::owner_all);
    fs::copy_file(obxtest::bin_dir() + "/lanthe.embd", program.file("lanthe.embd"));
    auto r = obxtest::run({program.file("ombrel"), "--unpack", dest.path}, "", 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Attempt to unpack Ombrel into directory..."), std::string::npos);
    EXPECT_NE(r.out.find("Ombrel successfully extracted to " + dest.path), std::string::npos) << r.out;
    auto v = obxtest::run({dest.file("ombrel"), "--version"}, "", 30);
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "1.87.4\n");
    EXPECT_EQ(obxtest::read_file(dest.file("lanthe.embd")), obxtest::read_file(program.file("lanthe.embd")));

    // The first run filled the folder, so the same command is now refused. The text is looked for
    // in the standard output and the exit code is left unchecked.
    auto again = obxtest::run({program.file("ombrel"), "--unpack", dest.path}, "", 60);
    EXPECT_NE(again.out.find("The target folder is not empty or invalid. Please select an empty folder."),
              std::string::npos);
}

// Stale extraction folders beside our own (in the temporary folder) go when they
// are older than four hours and hold our marker files; nothing else is touched.
TEST(Unpack, StaleExtractionFolders) {
    obxtest::TempDir tmp;
    fake::ScopedEnv tmpdir("TMPDIR", tmp.path);
    const std::string p = extract_prefix;
    auto folder = [&](const std::string &name, std::vector<std::string> files) {
        fs::create_directory(tmp.file(name));
        for (auto &f : files) obxtest::write_file(tmp.file(name + "/" + f), "x");
        return tmp.file(name);
    };
    // The running program's own folder has the prefix and a marker file like a stale one, and must
    // survive at any age.
    std::string own = folder(p + "own", {"lanthe.embd"});
    folder(p + "crashed", {"lanthe.embd"});
    // No lanthe.embd here: the three library files together mark the folder as ours. The next
    // folder has two of the three and must stay.
    folder(p + "olderbuild", {"cublasLt64_11.dll", "cublas64_11.dll", "clblast.dll"});
    folder(p + "partial", {"cublas64_11.dll", "clblast.dll"});
    folder(p + "other_program", {"data.bin"});
    folder("unrelated", {"lanthe.embd"});
    std::string target = folder("target", {"ombrel_default.so"});
    // The link carries the prefix and leads to a folder with a file of ours in it. Neither the
    // link nor what it points to may be removed.
    fs::create_directory_symlink(target, tmp.file(p + "link"));
    auto names = [&] {
        std::vector<std::string> n;
        for (auto &e : fs::directory_iterator(tmp.path)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    };
    // The cleanup takes the current time as an argument, so the test ages the folders by passing a
    // later time instead of changing their dates.
    const double now = (double)time(nullptr);

    // Three hours old: everything stays.
    delete_stale_extract_dirs_beside(own, now + 3 * 3600);
    // Eight entries: own, crashed, olderbuild, partial, other_program, unrelated, target and the
    // link.
    EXPECT_EQ(names().size(), 8u);
    // Not running from an extraction folder: nothing happens whatever the age.
    delete_stale_extract_dirs_beside(tmp.file("unrelated"), now + 5 * 3600);
    EXPECT_EQ(names().size(), 8u);
    // Five hours old: only our stale folders go.
    testing::internal::CaptureStdout();
    delete_stale_extract_dirs_beside(own, now + 5 * 3600);
    std::string out = testing::internal::GetCapturedStdout();
    // Of the eight entries, crashed and olderbuild are gone. The expected list is in sorted order
    // because names() sorts, as directory iteration gives no fixed order.
    EXPECT_EQ(names(), (std::vector<std::string>{p + "link", p + "other_program", p + "own", p + "partial", "target",
                                                 "unrelated"}));
    EXPECT_TRUE(fs::exists(target + "/ombrel_default.so"));
    EXPECT_NE(out.find(p + "crashed"), std::string::npos);
}
