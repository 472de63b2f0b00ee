// The dump against another GGUF parser (the @huggingface/gguf npm package):
// both must see the same keys, tensors and shapes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/json.h"
#include "common/subprocess.h"
#include "modelinfo/gguf_reader.h"
#include "modelinfo/gguf_writer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Common form for both parsers' results. key_lines is counted separately from the kv_count in the
// header, so a key lost while reading shows up as a difference.
struct Seen {
    uint64_t kv_count = 0, key_lines = 0, tensor_count = 0;
    std::vector<std::pair<std::string, std::string>> tensors; // name, shape as "[a, b]"
};

Seen from_dump(const std::string &path) {
    // The dump gets only the 4 magic bytes and one block, but is told the full file size.
    std::string head = obxtest::read_file(path).substr(0, 4 + gguf_dump_block);
    std::string text = gguf_dump_text(head, fs::file_size(path));
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    Seen s;
    std::istringstream in(text);
    std::string line;
    bool in_tensors = false;
    // The lazy name group leaves out the padding before the bar, so the name compares equal to the
    // unpadded one from node.
    const std::regex tensor_line(R"(^\d+ *: \S+ *\| (.*?) *\| (\[.*\])$)");
    const std::regex key_line(R"(^(u8|i8|u16|i16|u32|i32|f32|bool|str|arr|u64|i64|f64): .* = .*$)");
    std::smatch m;
    while (std::getline(in, line)) {
        // 16 is the length of "GGUF.kv_count = "; the tensor count prefix below has 20 characters.
        if (line.rfind("GGUF.kv_count = ", 0) == 0) s.kv_count = std::stoull(line.substr(16));
        else if (line.rfind("GGUF.tensor_count = ", 0) == 0) s.tensor_count = std::stoull(line.substr(20));
        else if (line == "*** GGUF TENSOR INFO ***") in_tensors = true;
        else if (in_tensors && std::regex_match(line, m, tensor_line)) s.tensors.emplace_back(m[1], m[2]);
        else if (!in_tensors && std::regex_match(line, key_line)) s.key_lines++;
    }
    return s;
}

// What the npm parser reads; skips the test when node or the package is missing.
bool from_node(const std::string &path, Seen &s) {
    // False means only that the comparison cannot run. Once node has been started, a bad exit code
    // or unreadable output is a test failure, not a skip.
    std::string script = obxtest::source_dir() + "/tests/node/gguf_compare.mjs";
    if (find_on_path("node").empty()) return false;
    if (!fs::exists(obxtest::source_dir() + "/tests/node/node_modules/@huggingface/gguf/package.json")) return false;
    obxtest::RunResult r = obxtest::run({find_on_path("node"), script, path}, "", 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json doc;
    EXPECT_TRUE(json_try_parse(r.out, doc)) << r.out;
    // Returning true with empty results lets compare() go on and report the mismatch.
    if (!doc.is_object()) return true;
    s.kv_count = doc["kv_count"].get<uint64_t>();
    s.key_lines = doc["key_count"].get<uint64_t>();
    s.tensor_count = doc["tensor_count"].get<uint64_t>();
    for (const auto &t : doc["tensors"]) {
        std::string shape = "[";
        // Dimensions arrive as JSON strings and are joined as the dump prints them, for example
        // "[8, 3]".
        for (size_t i = 0; i < t["shape"].size(); i++) shape += (i ? ", " : "") + t["shape"][i].get<std::string>();
        s.tensors.emplace_back(t["name"].get<std::string>(), shape + "]");
    }
    return true;
}

// GTEST_SKIP returns from this helper only, so a test should call it as its last step. The dump is
// read first and is therefore checked for errors even without node.
void compare(const std::string &path) {
    Seen ours = from_dump(path), theirs;
    if (!from_node(path, theirs)) GTEST_SKIP() << "node or @huggingface/gguf is not installed";
    EXPECT_EQ(ours.kv_count, theirs.kv_count);
    EXPECT_EQ(ours.key_lines, theirs.key_lines);
    EXPECT_EQ(ours.key_lines, ours.kv_count);
    EXPECT_EQ(ours.tensor_count, theirs.tensor_count);
    EXPECT_EQ(ours.tensors, theirs.tensors);
    // Two empty lists would compare equal, so at least one tensor is required.
    EXPECT_GT(ours.tensors.size(), 0u);
}

} // namespace

TEST(GgufCompare, WrittenFixture) {
    obxtest::TempDir dir;
    gguftest::Writer w(3, 6);
    w.kv_str("general.architecture", "llama")
        .kv_u32("general.alignment", 32)
        .kv_u32("llama.block_count", 1)
        .kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .kv_str_array("tokenizer.ggml.tokens", {"<s>", "</s>", "a"})
        .kv_array("tokenizer.ggml.token_type", gguftest::I32, 3, std::string(12, '\x01'));
    // The last argument is the data offset: 8 * 3 f32 values take 96 bytes, 8 * 8 f16 values take
    // 128, so the third tensor starts at 224. All three are multiples of the declared alignment of
    // 32.
    w.tensor("token_embd.weight", {8, 3}, 0, 0).tensor("blk.0.attn_q.weight", {8, 8}, 1, 96).tensor("output_norm.weight", {8}, 0, 224);
    std::string bytes = w.bytes();
    // Rounds the metadata up to 32 bytes, then adds room for the tensor data: 224 + 8 * 4 = 256
    // bytes.
    bytes.resize((bytes.size() + 31) / 32 * 32 + 256, '\0');
    obxtest::write_file(dir.file("fixture.gguf"), bytes);
    compare(dir.file("fixture.gguf"));
}

TEST(GgufCompare, TinyModel) {
    if (!fs::exists(obxtest::bin_dir() + "/obx-tinymodel")) GTEST_SKIP() << "obx-tinymodel is not built";
    compare(obxtest::tiny_model());
}
