/*
 * Tests three readers of GGUF metadata on files built in memory with gguftest::Writer.
 * gguf_dump_text parses keys and tensors in order and turns them into text, scan_gguf_window
 * searches a fixed window for a few key endings, and read_gguf_metadata applies that search to a
 * file after checking its size and magic. analyze_gguf_model_wrapper runs the dump on a thread
 * that the caller must join. The counts given to a Writer go into the header unchecked, which lets
 * the tests build both valid and broken files.
 */
#include <gtest/gtest.h>

#include <regex>

#include "modelinfo/gguf_reader.h"
#include "modelinfo/gguf_writer.h"
#include "support/test_support.h"

using namespace gguftest;

namespace {

std::string le64(uint64_t v) { return Bytes().u64(v).b; }

// Returns what f prints to stdout. A thread started in f has to be joined there too, or its output
// may arrive after the capture has ended.
std::string capture(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

} // namespace

// Every value type, skipped arrays, cut strings, real formatting and the
// tensor table with its field widths, checked as the whole printed text.
TEST(GgufDump, PrintsEveryKeyAndTensor) {
    std::string long_text;
    for (int i = 0; i < 75; i++) long_text += "ab\xc3\xa9"; // 225 code points, "é" is two bytes
    // 12 keys are announced: nine through the kv helpers and three written by hand into w.out. The
    // arrays stand between other keys on purpose, since a skip of the wrong length would garble
    // whatever follows.
    Writer w(3, 12);
    w.kv_str("general.architecture", "llama")
        .kv_array("tokenizer.ggml.token_type", U8, 5, "\x01\x02\x03\x04\x05")
        .kv_array("test.i64s", I64, 3, le64(1) + le64(~0ull) + le64(1ull << 40))
        .kv_str_array("tokenizer.ggml.tokens", {"a", std::string("b\0c", 3), "\xc3\xbc"})
        .kv_u32("llama.block_count", 32)
        .kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .kv_f64("llama.rope.freq_base", 10000.0)
        .kv_str("general.description", long_text)
        .kv_str("general.name", std::string("tiny\0junk", 9));
    // The byte 0xff must be read as signed and print as -1.
    w.out.str("test.i8").u32(I8).raw("\xff");
    w.out.str("test.flag").u32(BOOL).raw("\x01");
    // Arrays of arrays: [[1, 2], []] of u16.
    w.out.str("test.nested").u32(ARR).u32(ARR).u64(2).u32(U16).u64(2).num<uint16_t>(1).num<uint16_t>(2).u32(U16).u64(0);
    // Covers a known type, a name wider than its 30-character column, which is printed whole, and
    // type 40, which prints as "unknown" instead of stopping the dump.
    w.tensor("token_embd.weight", {4096, 32000}, 12)
        .tensor("a_very_long_tensor_name_beyond_thirty_chars.weight", {7}, 0)
        .tensor("blk.0.future", {2, 3, 4}, 40);
    // The printed figure leaves out the 4 magic bytes, and the padding up to 600 bytes does not
    // count either.
    const size_t meta_bytes = w.out.b.size() - 4;
    std::string file = w.bytes(600);

    std::string expect_desc;
    // 33 * 3 = 99 code points, and one more makes 100. They take 33 * 4 + 1 = 133 bytes, so a cut
    // counted in bytes would fail here.
    for (int i = 0; i < 33; i++) expect_desc += "ab\xc3\xa9";
    expect_desc += "a"; // 100 code points

    std::string expected = "*** GGUF FILE METADATA ***\n"
                           "GGUF.version = 3\n"
                           "GGUF.tensor_count = 3\n"
                           "GGUF.kv_count = 12\n"
                           "str: general.architecture = llama\n"
                           "arr: tokenizer.ggml.token_type = [5]\n"
                           "arr: test.i64s = [3]\n"
                           "arr: tokenizer.ggml.tokens = [3]\n"
                           "u32: llama.block_count = 32\n"
                           "f32: llama.attention.layer_norm_rms_epsilon = 9.999999747378752e-06\n"
                           "f64: llama.rope.freq_base = 10000.0\n"
                           "str: general.description = " +
                           expect_desc +
                           "\n"
                           "str: general.name = tiny\n"
                           "i8: test.i8 = -1\n"
                           "bool: test.flag = 1\n"
                           "arr: test.nested = [2]\n"
                           "\n*** GGUF TENSOR INFO ***\n"
                           "0  : q4_k     | token_embd.weight              | [4096, 32000]\n"
                           "1  : f32      | a_very_long_tensor_name_beyond_thirty_chars.weight | [7]\n"
                           "2  : unknown  | blk.0.future                   | [2, 3, 4]\n"
                           "Metadata and TensorInfo Bytes: " +
                           std::to_string(meta_bytes) + "\n";
    // Comparing the whole text also fixes order, spacing and number format. The f32 value 1e-5
    // prints as 9.999999747378752e-06 because it is widened to double first, and general.name ends
    // at its NUL byte.
    EXPECT_EQ(gguf_dump_text(file, file.size()), expected);
}

// Files refused at the start print one message and no heading. Files that break later keep the
// lines already printed and end with an error line.
TEST(GgufDump, RefusesOrStopsOnBadInput) {
    const std::string header_lines = "*** GGUF FILE METADATA ***\nGGUF.version = 3\n";
    // Each level takes 12 bytes, about 1.2 MB in total, so everything fits in the block and the
    // innermost array is valid and empty. It is the depth that must be stopped: one recursive call
    // for each level could exhaust the stack.
    auto deep_nesting = [] {
        Writer w(0, 1);
        w.out.str("deep").u32(ARR);
        for (int i = 0; i < 100000; i++) w.out.u32(ARR).u64(1);
        w.out.u32(U8).u64(0);
        return w.bytes(512);
    };
    // The out-of-range rows include an array count of ~0ull, where adding the length to a position
    // would wrap around, so a bounds check written that way could pass.
    struct Case {
        const char *name;
        std::string file;
        std::string prefix; // the text starts with this
        std::string last;   // and its last line starts with this
    } cases[] = {
        {"511 bytes", Writer(0, 0).bytes(511), "", "This GGUF file is too small to analyze. Please ensure it is valid."},
        {"512 bytes, other magic", std::string("GG\x00\xff", 4) + std::string(508, 'x'), "",
         "File does not seem to be a GGUF: GG\\x00\\xff"},
        {"version 1", Writer(0, 0, 1).bytes(512), "", "This GGUF file is too old. Version detected: 1"},
        {"string runs past the end",
         [] { Writer w(0, 1); w.out.u64(1ull << 40); return w.bytes(512); }(), header_lines,
         "Error Analyzing File: "},
        {"value type 13", [] { Writer w(0, 1); w.out.str("k").u32(13); return w.bytes(512); }(), header_lines,
         "Error Analyzing File: "},
        {"array of u8 runs past the end",
         [] { Writer w(0, 2); w.kv_array("k", U8, ~0ull, ""); return w.bytes(512); }(), header_lines,
         "Error Analyzing File: "},
        {"key not UTF-8", [] { Writer w(0, 1); w.kv_u32("bad\xff", 1); return w.bytes(512); }(), header_lines,
         "Error Analyzing File: "},
        {"tensor type 42", [] { Writer w(1, 0); w.tensor("t", {1}, 42); return w.bytes(512); }(), header_lines,
         "Error Analyzing File: "},
        {"tensor count past the data", [] { Writer w(1000000, 0); w.tensor("t", {1}, 0); return w.bytes(512); }(),
         header_lines, "Error Analyzing File: "},
        {"arrays nested 100000 deep", deep_nesting(), header_lines, "Error Analyzing File: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = gguf_dump_text(c.file, c.file.size());
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        ASSERT_FALSE(text.empty());
        // The search for the last line below relies on this closing newline.
        ASSERT_EQ(text.back(), '\n');
        // Starting at size - 2 steps over the closing newline. For "a\nb\n" it finds index 1 and
        // yields "b\n"; for a single line nothing is found and the line starts at 0.
        size_t start = text.rfind('\n', text.size() - 2);
        std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
        EXPECT_EQ(last.rfind(c.last, 0), 0u) << text;
    }
}

// Lines before a failure stay, and the parser sees only the 12 MiB block even
// when the file (and the buffer it is given) holds more.
TEST(GgufDump, StopsAtTheEndOfTheBlock) {
    Writer w(0, 2);
    w.kv_u32("first", 7);
    // The count promises a full block of bytes, but the payload starts after the header and first
    // key, so it must cross the end of the block.
    w.kv_array("big", U8, gguf_dump_block, ""); // its payload ends past the block
    // The extra 1 MiB means the array does fit in the file. The error can then come only from the
    // block limit, not from the end of the data.
    std::string file = w.bytes(gguf_dump_block + (1 << 20));
    std::string text = gguf_dump_text(file, file.size());
    EXPECT_NE(text.find("u32: first = 7\n"), std::string::npos);
    EXPECT_NE(text.find("Error Analyzing File: "), std::string::npos) << text;
}

TEST(GgufQuickScan, ReadsTheFourKeysWithTheirLimits) {
    // Builds a zero-filled window of the exact scan size with the body at a chosen offset. There
    // is no GGUF header in it, so the scan must find keys without one.
    auto window = [](const std::string &body, size_t at = 100) {
        std::string win(gguf_scan_window, '\0');
        win.replace(at, body.size(), body);
        return win;
    };
    // Lays out a key as in a file: length and name, then a 4-byte type and a 4-byte value.
    auto entry = [](const std::string &key, uint32_t type, uint32_t v) { return Bytes().str(key).u32(type).u32(v).b; };
    // Has neither an architecture name nor a length in front, so a match shows that the ending
    // alone is enough. In the row that just fits, type and value fill the last 8 bytes of the
    // window.
    const std::string edge_key = ".attention.head_count_kv";
    // The expected values are block count, key/value head count and the larger of key and value
    // length: 64 and 96 give 96. A block count is taken only as u32 and up to 512; otherwise it
    // stays 0, the same as a key that is absent.
    struct Case {
        const char *name;
        std::string win;
        GgufScan want;
    } cases[] = {
        {"full set", window(entry("llama.block_count", U32, 32) + entry("llama.attention.head_count_kv", U32, 8) +
                            entry("llama.attention.key_length", U32, 64) + entry("llama.attention.value_length", U32, 96)),
         {32, 8, 96}},
        {"block count as i32", window(entry("llama.block_count", I32, 32)), {0, 0, 0}},
        {"block count above 512", window(entry("llama.block_count", U32, 513)), {0, 0, 0}},
        {"block count 512", window(entry("qwen2.block_count", U32, 512)), {512, 0, 0}},
        {"only the value length", window(entry("x.attention.value_length", U32, 128)), {0, 0, 128}},
        {"head count 0", window(entry("x.attention.head_count_kv", U32, 0)), {0, 0, 0}},
        // The ending's two values need 8 bytes after it inside the window.
        {"ending 7 bytes short of room", window(edge_key + "\x04\x00\x00\x00\x08\x00\x00",
                                                gguf_scan_window - edge_key.size() - 7),
         {0, 0, 0}},
        {"ending just fits", window(edge_key + std::string("\x04\x00\x00\x00\x08\x00\x00\x00", 8),
                                    gguf_scan_window - edge_key.size() - 8),
         {0, 8, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_gguf_window(c.win), c.want);
    }
}

TEST(GgufQuickScan, ReadsFilesOfTenThousandBytesOrMore) {
    obxtest::TempDir dir;
    Writer w(0, 3);
    w.kv_str("general.architecture", "llama").kv_u32("llama.block_count", 40).kv_u32("llama.attention.key_length", 80);
    obxtest::write_file(dir.file("ok.gguf"), w.bytes(10000));
    obxtest::write_file(dir.file("short.gguf"), w.bytes(9999));
    std::string other = w.bytes(10000);
    // Only the first magic byte changes, so the size is still accepted and the magic alone causes
    // the refusal.
    other[0] = 'X';
    obxtest::write_file(dir.file("other.gguf"), other);

    // No head count was written, so it stays 0; the key length alone supplies the 80.
    EXPECT_EQ(read_gguf_metadata(dir.file("ok.gguf")), (GgufScan{40, 0, 80}));
    EXPECT_FALSE(read_gguf_metadata(dir.file("short.gguf")));
    EXPECT_FALSE(read_gguf_metadata(dir.file("other.gguf")));
    EXPECT_FALSE(read_gguf_metadata(dir.file("missing.gguf")));
}

TEST(GgufAnalyze, RunsTheDumpOnAThreadAndTimesIt) {
    obxtest::TempDir dir;
    Writer w(1, 1);
    w.kv_u32("llama.block_count", 2).tensor("output.weight", {8, 16}, 1);
    obxtest::write_file(dir.file("m.gguf"), w.bytes(1024));

    std::string out = capture([&] {
        std::thread t = analyze_gguf_model_wrapper(dir.file("m.gguf"));
        ASSERT_TRUE(t.joinable());
        // The join belongs inside the capture: the dump and the closing time line are printed by
        // the thread.
        t.join();
    });
    // [^]* also matches newlines, which a dot does not, so it can span the lines between the
    // checked ones. regex_match needs the whole output to fit, so stray text before or after fails
    // too.
    std::regex shape("---\nAnalyzing .*/m\\.gguf, please wait\\.\\.\\.\n---\n\\*\\*\\* GGUF FILE METADATA \\*\\*\\*\n"
                     "[^]*u32: llama.block_count = 2\n[^]*0  : f16      \\| output.weight +\\| \\[8, 16\\]\n"
                     "Metadata and TensorInfo Bytes: [0-9]+\n---\nAnalyzing completed in [0-9]+\\.[0-9]{2}s\\.\n---\n");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;

    // A path that exists but cannot be read as a file fails inside the thread.
    out = capture([&] { analyze_gguf_model_wrapper(dir.path).join(); });
    EXPECT_NE(out.find("\nCannot Analyze File: "), std::string::npos) << out;
}

TEST(GgufAnalyze, NeedsAnExistingFile) {
    obxtest::TempDir dir;
    const std::string not_found = "Selected GGUF file not found. Please select a valid GGUF file to analyze.\n";
    // Reused for three calls. Assigning to a std::thread that is still joinable terminates the
    // program, so each result must be empty or joined before the next one.
    std::thread t;
    EXPECT_EQ(capture([&] { t = analyze_gguf_model_wrapper(dir.file("nope.gguf")); }), not_found);
    EXPECT_FALSE(t.joinable());

    // Without a name the chooser is asked; when it cannot ask, the reason is printed.
    std::string out = capture([&] {
        // A chooser that throws is treated like one that picked nothing: the reason is printed
        // first, then the usual message, and no thread starts.
        t = analyze_gguf_model_wrapper("", [] () -> std::string { throw std::runtime_error("no display"); });
    });
    EXPECT_EQ(out, "Cannot select file to analyze: no display\n" + not_found);
    EXPECT_FALSE(t.joinable());

    obxtest::write_file(dir.file("picked.gguf"), Writer(0, 0).bytes(512));
    out = capture([&] {
        t = analyze_gguf_model_wrapper("", [&] { return dir.file("picked.gguf"); });
        if (t.joinable()) t.join();
    });
    EXPECT_NE(out.find("Analyzing " + dir.file("picked.gguf") + ", please wait..."), std::string::npos) << out;
    // With no keys or tensors only the header remains: 4 bytes of version and two 8-byte counts
    // make 20, the magic not included.
    EXPECT_NE(out.find("Metadata and TensorInfo Bytes: 20\n"), std::string::npos) << out;
}
