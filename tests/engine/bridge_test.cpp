// The engine bridge against the scriptable test engine: record filling,
// conversions and limits of generate and of image requests, deferred abort, trimming, token ids,
// the reason a failed load keeps, and the choice of the library build.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/program_paths.h"
#include "common/base64.h"
#include "common/wav.h"
#include "engine/image.h"
#include "engine/library.h"
#include "engine/load_reason.h"
#include "engine/loaded_models.h"
#include "engine/speech.h"
#include "engine/textgen.h"
#include "engine/transcribe.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using obxtest::read_file;
using obxtest::write_file;

namespace {

// Test and engine talk through two files: a test writes script.json to say how the next calls
// should answer, calls the bridge, and reads from log.jsonl the records that reached the engine.
// The bridge's own state (args, maxctx, handle, the adapter, the abort keys) is global to the
// process. SetUp resets only some of it, so a test that changes anything else has to put it back.
class Bridge : public ::testing::Test {
  protected:
    // One directory serves the whole suite, because the engine is loaded once from it and both
    // environment variables hold paths inside it.
    static inline obxtest::TempDir *dir;

    static void SetUpTestSuite() {
        // The order matters: init_library looks for the engine in the program directory, so the
        // copy must exist and the directory must be set first. The log and script paths are in the
        // environment before the library is loaded, so it finds them whenever it looks.
        dir = new obxtest::TempDir();
        // With default settings the bridge picks the file named ombrel_default.so, so the test
        // engine has to carry that name to be loaded.
        fs::copy_file(OBX_TEST_ENGINE, dir->file("ombrel_default.so"));
        set_program_directory(dir->path);
        setenv("OBX_TEST_ENGINE_LOG", dir->file("log.jsonl").c_str(), 1);
        setenv("OBX_TEST_ENGINE_SCRIPT", dir->file("script.json").c_str(), 1);
        args = Settings{};
        init_library();
    }
    // The program directory is global, so it is cleared to keep later suites from looking into
    // this one's files.
    static void TearDownTestSuite() { set_program_directory(""); }

    void SetUp() override {
        // Every test starts from default settings, a context of 4096 and no log. Without the
        // removal, checks that a call never reached the engine would see the records of earlier
        // tests. Removing a file that does not exist is no error.
        args = Settings{};
        maxctx = 4096;
        fs::remove(dir->file("log.jsonl"));
        script({{"generate", {{"pieces", {"Hello", " world"}}}}});
    }

    // Each call replaces the whole script, so an answer set earlier is gone unless it is named
    // again. What a script leaves out is answered by the engine's own default; loads, for example,
    // succeed unless scripted to fail.
    static void script(const json &s) { write_file(dir->file("script.json"), s.dump()); }

    // The records the engine received, one per call.
    static std::vector<json> calls(const std::string &name) {
        // The log holds one JSON object per line, and its "call" field names the engine function.
        // The result keeps the order of the calls, so back() is the latest. With no log file the
        // loop does not run and the list is empty.
        std::vector<json> out;
        std::ifstream f(dir->file("log.jsonl"));
        std::string line;
        while (std::getline(f, line)) {
            json j = json::parse(line);
            if (j["call"] == name) out.push_back(j);
        }
        return out;
    }
    static json last_generate() {
        auto c = calls("generate");
        // With no call logged this gives a null value. Indexing it yields null again, so a test
        // that expected a record fails on its comparison and does not read past an empty list.
        return c.empty() ? json() : c.back();
    }
};

} // namespace

TEST_F(Bridge, EmptyRequestUsesTheDefaults) {
    // 300 lies well under the limit that a context of 4096 allows, so max_length shows the setting
    // unchanged.
    args.defaultgenamt = 300;
    json result = generate(json::object());
    // The comparison is on the written text, so it also fixes the order of the keys and the
    // spacing. The two completion tokens are the two scripted pieces.
    EXPECT_EQ(json_dumps(result), "{\"text\": \"Hello world\", \"status\": 1, \"stopreason\": 1, "
                                  "\"prompt_tokens\": 3, \"completion_tokens\": 2}");
    json r = last_generate();
    EXPECT_EQ(r["max_length"], 300);
    EXPECT_EQ(r["max_context_length"], 4096);
    // The record carries 32-bit floats. A value such as 0.92 comes back through JSON slightly
    // different from the double 0.92, so these fields are compared as floats; exact values such as
    // 0.0 need no such care.
    EXPECT_FLOAT_EQ(r["temperature"].get<float>(), 0.75f);
    EXPECT_EQ(r["top_k"], 100);
    EXPECT_FLOAT_EQ(r["top_p"].get<float>(), 0.92f);
    EXPECT_EQ(r["rep_pen_range"], 320);
    EXPECT_FLOAT_EQ(r["dry_base"].get<float>(), 1.75f);
    EXPECT_FLOAT_EQ(r["xtc_threshold"].get<float>(), 0.2f);
    EXPECT_EQ(r["seed"], -1);
    EXPECT_EQ(r["sampler_len"], 0);
    EXPECT_EQ(r["allow_eos_token"], true);
    EXPECT_EQ(r["stream_sse"], false);
    // The media list has eight fixed slots, and unused ones hold empty texts.
    EXPECT_EQ(r["images"], json::array({"", "", "", "", "", "", "", ""}));
    EXPECT_EQ(r["stop_sequence"], json::array());
    EXPECT_EQ(r["mirostat"], 0);
    EXPECT_EQ(r["mirostat_tau"], 0.0);
}

// Native audio entries follow the images in the one media list (marked as
// audio for the engine's messages), eight entries in all.
TEST_F(Bridge, AudioEntriesJoinTheImages) {
    // A bare base64 text and a data URL end in the same marked form: the URL's own type,
    // audio/mpeg, is dropped. The empty and the null entry add nothing.
    generate({{"images", {"aW1n"}}, {"audio", {"UklG", "data:audio/mpeg;base64,SUQz", "", nullptr}}});
    EXPECT_EQ(last_generate()["images"],
              json::array({"aW1n", "data:audio;base64,UklG", "data:audio;base64,SUQz", "", "", "", "", ""}));
    // Six images and three audio entries make nine. Images are placed first, so it is the last
    // audio entry, "Qw==", that finds no slot.
    generate({{"images", {"MQ==", "Mg==", "Mw==", "NA==", "NQ==", "Ng=="}}, {"audio", {"QQ==", "Qg==", "Qw=="}}});
    EXPECT_EQ(last_generate()["images"], json::array({"MQ==", "Mg==", "Mw==", "NA==", "NQ==", "Ng==", "data:audio;base64,QQ==",
                                                      "data:audio;base64,Qg=="}));
    generate({{"audio", "UklG"}}); // one text is a list of one
    EXPECT_EQ(last_generate()["images"][0], "data:audio;base64,UklG");
    EXPECT_THROW(generate({{"audio", {1, 2}}}), std::invalid_argument);
}

TEST_F(Bridge, ConversionsOfRequestValues) {
    // Loose values are converted: 40.9 is cut to 40, number texts are read as numbers, and a null
    // top_p counts as not given. Flags go by truthiness, so an empty text is false while a list
    // holding a single 0 is true because it is not empty. ban_eos_token arrives inverted as
    // allow_eos_token, and one stop text becomes a list of one.
    generate({{"max_length", 40.9}, {"top_k", "40"}, {"temperature", "0.5"}, {"ban_eos_token", 1},
              {"bypass_eos", ""}, {"render_special", json::array({0})}, {"sampler_seed", 7},
              {"images", json::array({"aW1n"})}, {"stop_sequence", "###"}, {"banned_strings", {"bad"}},
              {"mirostat", 2}, {"mirostat_tau", 3}, {"top_p", nullptr}},
             true);
    json r = last_generate();
    EXPECT_EQ(r["max_length"], 40);
    EXPECT_EQ(r["top_k"], 40);
    EXPECT_FLOAT_EQ(r["temperature"].get<float>(), 0.5f);
    EXPECT_FLOAT_EQ(r["top_p"].get<float>(), 0.92f);
    EXPECT_EQ(r["allow_eos_token"], false);
    EXPECT_EQ(r["bypass_eos_token"], false);
    EXPECT_EQ(r["render_special"], true);
    EXPECT_EQ(r["stream_sse"], true);
    EXPECT_EQ(r["seed"], 7);
    EXPECT_EQ(r["images"][0], "aW1n");
    EXPECT_EQ(r["stop_sequence"], json::array({"###"}));
    EXPECT_EQ(r["banned_tokens"], json::array({"bad"}));
    EXPECT_EQ(r["mirostat"], 2);
    EXPECT_FLOAT_EQ(r["mirostat_tau"].get<float>(), 3.0f);

    // Mirostat 3 is not an accepted mode, so it is turned off as a whole: tau and eta are zeroed
    // too, although the request gave a tau.
    generate({{"mirostat", 3}, {"mirostat_tau", 3}});
    r = last_generate();
    EXPECT_EQ(r["mirostat"], 0);
    EXPECT_EQ(r["mirostat_tau"], 0.0);
    EXPECT_EQ(r["mirostat_eta"], 0.0);
}

TEST_F(Bridge, UnconvertibleValuesFailBeforeTheEngine) {
    // Text in a number field must be a whole valid number of the field's kind. The number 40.9 is
    // cut to 40 elsewhere, but the text "4.5" is refused as a seed. A prompt must be text, and
    // stop sequences must be texts.
    for (json bad : {json{{"max_length", "ten"}}, json{{"sampler_seed", "4.5"}}, json{{"temperature", "hot"}},
                     json{{"prompt", 5}}, json{{"stop_sequence", {1, 2}}}}) {
        EXPECT_THROW(generate(bad), std::invalid_argument) << bad.dump();
    }
    // The conversion throws before any engine call, so a bad request leaves no record and costs no
    // generation.
    EXPECT_TRUE(calls("generate").empty());
}

TEST_F(Bridge, ContextAndLengthLimits) {
    struct Case {
        // want_ctx and want_len are what the engine must receive for the requested ctx and len
        // under the server's maxctx.
        int maxctx, ctx, len, want_ctx, want_len;
    } cases[] = {
        {4096, 8192, 100, 4096, 100},  {4096, 4096, 2457, 4096, 2457}, {4096, 4096, 3687, 4096, 3687},
        {4096, 4096, 3688, 4096, 3687}, {4096, 4096, 9000, 4096, 3687}, {256, 256, 153, 256, 153},
        {256, 256, 240, 256, 231},      {4096, 10, 4, 10, 4},            {4096, 10, 3, 10, 3},
        {4096, 10, 100, 10, 4},
    };
    for (auto &c : cases) {
        // maxctx is a global apart from args, and SetUp puts it back to 4096 for the next test.
        maxctx = c.maxctx;
        generate({{"max_context_length", c.ctx}, {"max_length", c.len}});
        json r = last_generate();
        EXPECT_EQ(r["max_context_length"], c.want_ctx) << c.ctx << " " << c.len;
        EXPECT_EQ(r["max_length"], c.want_len) << c.ctx << " " << c.len;
    }
}

TEST_F(Bridge, CustomBansLogitBiasesAndBreakers) {
    // Biases keep the order of the request. A negative id becomes token -1 with its bias kept, 250
    // is capped at 100, and a key that is no number gives the pair -1 and 0. Banned tokens get
    // -100: 12 already has a bias, which the ban replaces in place, 30 is appended, and "7x" is
    // dropped. Blanks around the ids do not matter.
    generate({{"logit_bias", {{"5", 2.5}, {"-5", 1}, {"9", 250}, {"x", 1}, {"12", 3}}},
              {"custom_token_bans", " 12 , 7x, 30 "},
              {"dry_multiplier", 0.8},
              {"dry_sequence_breakers", "[\"\\n\", \":\"]"}});
    json r = last_generate();
    EXPECT_EQ(r["logit_biases"],
              json::parse("[[5, 2.5], [-1, 1.0], [9, 100.0], [-1, 0.0], [12, -100.0], [30, -100.0]]"));
    EXPECT_EQ(r["dry_sequence_breakers"], json::array({"\n", ":"}));

    // Breakers are passed only when the DRY multiplier is in use, so a multiplier of 0 drops them.
    // Logit biases must be an object; a list is ignored without an error.
    generate({{"dry_multiplier", 0}, {"dry_sequence_breakers", {"a"}}, {"logit_bias", {1, 2}}});
    r = last_generate();
    EXPECT_EQ(r["dry_sequence_breakers"], json::array());
    EXPECT_EQ(r["logit_biases"], json::array());

    // A text that cannot be parsed as JSON gives no breakers, and the request still runs.
    generate({{"dry_multiplier", 1}, {"dry_sequence_breakers", "not json"}});
    EXPECT_EQ(last_generate()["dry_sequence_breakers"], json::array());
}

TEST_F(Bridge, SamplerOrder) {
    // Up to seven entries are taken, and a shorter order is fine. An order of eight entries, or
    // one holding a text, is dropped as a whole: a length of 0 means no order was given, so the
    // engine never gets a partial one.
    generate({{"sampler_order", {6, 0, 1, 3, 4, 2, 5}}});
    EXPECT_EQ(last_generate()["sampler_len"], 7);
    EXPECT_EQ(last_generate()["sampler_order"], json::parse("[6, 0, 1, 3, 4, 2, 5]"));
    generate({{"sampler_order", {6, 0, 1, 3, 4, 2, 5, 7}}});
    EXPECT_EQ(last_generate()["sampler_len"], 0);
    generate({{"sampler_order", {6, "x"}}});
    EXPECT_EQ(last_generate()["sampler_len"], 0);
    generate({{"sampler_order", {0, 5}}});
    EXPECT_EQ(last_generate()["sampler_len"], 2);
}

TEST_F(Bridge, StopSequencesTrimTheText) {
    script({{"generate", {{"pieces", {"one two", " three", " four"}}}}});
    // Only 256 stop sequences fit the record. "three" sits at index 299, so the text keeps it,
    // although the engine did produce it.
    std::vector<std::string> many(300, "zzz");
    many[299] = "three"; // beyond the first 256: neither passed nor used for trimming
    EXPECT_EQ(generate({{"stop_sequence", many}})["text"], "one two three four");
    EXPECT_EQ(last_generate()["stop_sequence"].size(), 256u);
    // The text ends before " three", the earlier of the two matches. The empty stop sequence must
    // be skipped, since it would match at the very start and leave nothing.
    EXPECT_EQ(generate({{"stop_sequence", {"four", "", " three"}}})["text"], "one two");
    // With trim_stop off, the sequence is still a stop for the engine, but the text is returned
    // uncut.
    EXPECT_EQ(generate({{"stop_sequence", {" three"}}, {"trim_stop", false}})["text"], "one two three four");
}

TEST_F(Bridge, FailedStatusAndInvalidBytes) {
    // The script spells the bad bytes as escapes with a doubled backslash, because JSON text
    // cannot hold invalid UTF-8 and dump() would throw on it. The engine turns them into raw bytes
    // and the bridge drops them from the result.
    script({{"generate", {{"pieces", {"ok\\xff\\xfe!"}}}}});
    EXPECT_EQ(generate(json::object())["text"], "ok!");
    script({{"generate", {{"pieces", {"lost"}}, {"status", 0}, {"stopreason", 2}}}});
    json r = generate(json::object());
    EXPECT_EQ(r["text"], "");
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["stopreason"], 2);
    EXPECT_EQ(r["error"], "lost"); // a failed generation's text is its reason (answered as an error)
    // A failure without any text has no reason to report, so the error key is left out and not set
    // to an empty text.
    script({{"generate", {{"status", 0}}}});
    EXPECT_FALSE(generate(json::object()).contains("error"));
}

TEST_F(Bridge, DeferredAbortSkipsTheEngine) {
    // totalgens counts over the life of the process, so the test compares with its value from
    // before.
    int before = totalgens;
    // An abort can arrive before its generation starts, and its key then waits here. A request
    // with the same genkey is answered with status -1 at once and uses the key up. It still counts
    // as a generation and still becomes the current key.
    pendingabortkey.set("KEY1");
    json r = generate({{"genkey", "KEY1"}, {"prompt", "x"}});
    EXPECT_EQ(json_dumps(r), "{\"text\": \"\", \"status\": -1, \"stopreason\": -1, \"prompt_tokens\": 0, "
                             "\"completion_tokens\": 0, \"total_tokens\": 0}");
    EXPECT_TRUE(calls("generate").empty());
    EXPECT_EQ(pendingabortkey.get(), "");
    EXPECT_EQ(totalgens, before + 1);
    EXPECT_EQ(currentusergenkey.get(), "KEY1");

    // A waiting key stops only its own request: KEY2 runs normally and "OTHER" stays pending.
    pendingabortkey.set("OTHER");
    EXPECT_EQ(generate({{"genkey", "KEY2"}})["status"], 1);
    EXPECT_EQ(pendingabortkey.get(), "OTHER");
    EXPECT_EQ(currentusergenkey.get(), "KEY2");
    // SetUp does not clear the pending key, so it is cleared here.
    pendingabortkey.set("");
}

TEST_F(Bridge, InstructPlaceholders) {
    // The adapter's start texts replace the placeholders, in the memory as well as in the prompt.
    chatcompl_adapter.set({{"user_start", "<U>"}, {"assistant_start", "<A>"}, {"system_start", "<S>"}});
    generate({{"prompt", "{{[SYSTEM]}}be nice{{[INPUT]}}hi{{[OUTPUT]}}"},
              {"memory", "{{[INPUT]}}"}, {"replace_instruct_placeholders", true}});
    EXPECT_EQ(last_generate()["prompt"], "<S>be nice<U>hi<A>");
    EXPECT_EQ(last_generate()["memory"], "<U>");
    // Without an adapter the built-in instruction and response headings are used. This also leaves
    // the global adapter empty for the tests that follow.
    chatcompl_adapter.set(nullptr);
    generate({{"prompt", "{{[INPUT]}}x{{[OUTPUT]}}"}, {"replace_instruct_placeholders", true}});
    EXPECT_EQ(last_generate()["prompt"], "\n### Instruction:\nx\n### Response:\n");
    // Replacement happens only on request; without the flag the placeholders reach the engine as
    // written.
    generate({{"prompt", "{{[INPUT]}}"}});
    EXPECT_EQ(last_generate()["prompt"], "{{[INPUT]}}");
}

TEST_F(Bridge, LoadRecordFromSettings) {
    Settings s = parse_args_or_exit({"--threads", "3", "--blasthreads", "2", "--usecublas", "lowvram", "nommq",
                                     "rowsplit", "1", "--tensor_split", "1", "1", "--lora", "l.gguf", "base.gguf",
                                     "--usemmap", "--quantkv", "1", "--ropeconfig", "0.5", "--visionmaxres", "100",
                                     "--draftgpusplit", "2", "3", "--noshift", "--moeexperts", "2", "--rpc",
                                     "10.0.0.2:50052,10.0.0.3:50052"});
    // load_model takes nearly everything from the global args and the context size from maxctx, so
    // both are set before the call.
    args = s;
    maxctx = 2048;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(load_model("/models/m.gguf"));
    std::string out = testing::internal::GetCapturedStdout();
    // Without flash attention only the K half of the cache is quantized. That is why quant_k is 1
    // below while quant_v stays 0, and why the warning is printed.
    EXPECT_NE(out.find("Warning: quantkv was used without flashattention! This is NOT RECOMMENDED!"), std::string::npos);
    json r = calls("load_model").back();
    EXPECT_EQ(r["model_filename"], "/models/m.gguf");
    EXPECT_EQ(r["threads"], 3);
    EXPECT_EQ(r["blasthreads"], 2);
    EXPECT_EQ(r["max_context_length"], 2048);
    EXPECT_EQ(r["low_vram"], true);
    EXPECT_EQ(r["use_mmq"], false);
    EXPECT_EQ(r["use_rowsplit"], true);
    EXPECT_EQ(r["lora_filename"], "l.gguf");
    EXPECT_EQ(r["lora_base"], "base.gguf");
    EXPECT_EQ(r["use_mmap"], false); // a LoRA turns mmap off
    EXPECT_EQ(r["quant_k"], 1);
    EXPECT_EQ(r["quant_v"], 0);
    // One number after --ropeconfig sets only the scale; the base falls back to 10000.
    EXPECT_FLOAT_EQ(r["rope_freq_scale"].get<float>(), 0.5f);
    EXPECT_FLOAT_EQ(r["rope_freq_base"].get<float>(), 10000.0f);
    // The requested 100 is below the smallest accepted size and is raised to 512.
    EXPECT_EQ(r["visionmaxres"], 512);
    // The split lists have a fixed size in the record: given values fill the front, so index 1
    // holds the 3, and the rest are zeros.
    EXPECT_EQ(r["draft_gpusplit"][1], 3.0);
    EXPECT_EQ(r["draft_gpusplit"][2], 0.0);
    EXPECT_EQ(r["tensor_split"][0], 1.0);
    EXPECT_EQ(r["use_contextshift"], false);
    EXPECT_EQ(r["use_fastforward"], true);
    EXPECT_EQ(r["moe_experts"], 2);
    EXPECT_EQ(r["cublas_info"], 1); // with a tensor split all GPUs stay visible
    EXPECT_EQ(r["draft_amount"], 8);
    EXPECT_EQ(r["executable_path"], dir->path + "/");
    EXPECT_FALSE(r.contains("rpc_servers")); // the record ends with debugmode
}

// The RPC workers reach the library through set_rpc_servers, made before each
// load (empty for none); a library without that call still loads a model
// unless workers are asked for.
TEST_F(Bridge, RpcWorkersGoThroughTheirOwnCall) {
    args = parse_args_or_exit({"--rpc", "10.0.0.2:50052,10.0.0.3:50052"});
    EXPECT_TRUE(load_model("/models/m.gguf"));
    ASSERT_FALSE(calls("set_rpc_servers").empty());
    EXPECT_EQ(calls("set_rpc_servers").back()["list"], "10.0.0.2:50052,10.0.0.3:50052");
    args = parse_args_or_exit({});
    EXPECT_TRUE(load_model("/models/m.gguf"));
    // The empty list is sent explicitly, so a load without workers does not rest on what an
    // earlier load named.
    EXPECT_EQ(calls("set_rpc_servers").back()["list"], "");

    // The library now refuses the list it is given.
    script({{"set_rpc_servers", false}});
    const size_t loads = calls("load_model").size();
    args = parse_args_or_exit({"--rpc", "nonsense"});
    EXPECT_FALSE(load_model("/models/m.gguf"));
    EXPECT_EQ(calls("load_model").size(), loads); // a refused list loads nothing

    // handle points at the table of the library's functions. A copy with one entry set to null
    // stands for a library that lacks that call. The copy is local, so handle must point back to
    // the real table before the test ends.
    const EngineFunctions *bound = handle;
    EngineFunctions without = *bound;
    without.set_rpc_servers = nullptr;
    handle = &without;
    // This lifts the refusal set above, so that only the missing call can make a load fail.
    script(json::object());
    args = parse_args_or_exit({});
    EXPECT_TRUE(load_model("/models/m.gguf"));
    args = parse_args_or_exit({"--rpc", "10.0.0.2:50052"});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_model("/models/m.gguf"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot place layers on RPC workers"), std::string::npos);
    handle = bound;
    // Of the two loads through the reduced table, only the one without workers reached the
    // library.
    EXPECT_EQ(calls("load_model").size(), loads + 1);
}

// Runs f with standard output and error going to two files; what reached each.
static std::pair<std::string, std::string> printed_while(const std::function<void()> &f) {
    obxtest::TempDir d;
    // Text still waiting in the buffers belongs to what ran before; without this flush it would
    // land in the files.
    fflush(stdout);
    fflush(stderr);
    // The redirection works on the descriptors themselves, so it catches output from any code in
    // the process, the loaded library included. The duplicates keep the real targets for the way
    // back.
    int saved[2] = {dup(1), dup(2)};
    for (int fd : {1, 2}) {
        int file = open(d.file(std::to_string(fd)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, fd);
        close(file);
    }
    f();
    // This flush comes before the descriptors are put back, or the last buffered text would go to
    // the terminal and be missing from the files.
    fflush(stdout);
    fflush(stderr);
    for (int fd : {1, 2}) {
        dup2(saved[fd - 1], fd);
        close(saved[fd - 1]);
    }
    // The files are read before d goes out of scope and removes its directory.
    return {read_file(d.file("1")), read_file(d.file("2"))};
}

// A failed load keeps the library's last words for the error message, while
// everything it prints still reaches the terminal unchanged; a load that works
// leaves no reason behind.
TEST_F(Bridge, FailedLoadKeepsWhatTheLibrarySaidWhy) {
    // The counter rewrites its line with a carriage return and a blank line follows it, so the raw
    // output and the reason differ.
    const json prints = {{"stderr", "gguf_init: invalid magic characters: 'NOTG'\nllama_model_load: error loading model\n"},
                         {"stdout", "\rLoading model:   0%\rLoading model: 100%\n\nError: failed to load the model /m/x.gguf\n"}};
    script({{"load_model", false}, {"load_model_prints", prints}});
    // Old text is put in first, to show that the call replaces it and does not append to it.
    std::string reason = "left from before";
    bool ok = true;
    auto [out, err] = printed_while([&] { ok = load_model("/m/x.gguf", &reason); });
    EXPECT_FALSE(ok);
    // The output must match byte for byte, with the carriage returns and blank lines that the
    // reason leaves out.
    EXPECT_EQ(out, prints["stdout"]);
    EXPECT_EQ(err, prints["stderr"]);
    // The reason keeps four lines without a closing newline. Only the counter's last state, 100%,
    // remains of the rewritten line.
    EXPECT_EQ(reason, "gguf_init: invalid magic characters: 'NOTG'\n"
                      "llama_model_load: error loading model\n"
                      "Loading model: 100%\n"
                      "Error: failed to load the model /m/x.gguf");

    script({{"load_model", true}, {"load_model_prints", prints}});
    // ok is false from the first load, so the check after this shows that the second load set it.
    std::tie(out, err) = printed_while([&] { ok = load_model("/m/x.gguf", &reason); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(out, prints["stdout"]);
    EXPECT_EQ(err, prints["stderr"]);
}

// The reason is the end of the output as a terminal shows it.
TEST(LoadReason, LastLinesAsTheTerminalShowsThem) {
    // The long line has 400 characters and its reason 300. In the row with bad bytes only the
    // bytes go; the spaces on both sides stay, so two spaces remain in the middle.
    const std::string long_line(400, 'x');
    struct Case {
        std::string printed;
        size_t lines;
        std::string reason;
    } cases[] = {
        {"", 5, ""},
        {"one\ntwo\nthree\n", 2, "two\nthree"},
        {"one\n\n   \ntwo", 5, "one\ntwo"},                                    // blank lines do not count
        {"Loading:  10%\rLoading: 100%\nError: x\n", 5, "Loading: 100%\nError: x"}, // a counter's last state
        {"Error: windows line\r\n", 5, "Error: windows line"},                  // CR LF keeps its line
        {"bad \xff\xfe byte\n", 5, "bad  byte"},
        {long_line + "\n", 5, std::string(300, 'x')},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.printed.substr(0, 40));
        EXPECT_EQ(last_printed_lines(c.printed, c.lines), c.reason);
    }
}

TEST_F(Bridge, SpeechLoadRecordFromSettings) {
    // --ttsthreads wins over --threads, --ttsgpu asks for 999 layers, and a length of 9000 is
    // capped at 4096.
    args = parse_args_or_exit({"--threads", "3", "--ttsthreads", "2", "--ttsgpu", "--flashattention", "--ttsmaxlen", "9000"});
    EXPECT_TRUE(load_tts_model("/m/tts.gguf", "/m/wav.gguf"));
    json r = calls("tts_load_model").back();
    EXPECT_EQ(r["ttc_model_filename"], "/m/tts.gguf");
    EXPECT_EQ(r["cts_model_filename"], "/m/wav.gguf");
    EXPECT_EQ(r["threads"], 2);
    EXPECT_EQ(r["gpulayers"], 999);
    EXPECT_EQ(r["flash_attention"], true);
    EXPECT_EQ(r["ttsmaxlen"], 4096);
    // Without --ttsthreads the general thread count is used, and without --ttsgpu no layers go to
    // the GPU. The record is sent the same way when the library reports a failure, which
    // load_tts_model passes on.
    args = parse_args_or_exit({"--threads", "3", "--ttsmaxlen", "300"});
    script({{"tts_load_model", false}});
    EXPECT_FALSE(load_tts_model("/m/tts.gguf", "/m/wav.gguf"));
    r = calls("tts_load_model").back();
    EXPECT_EQ(r["threads"], 3);
    EXPECT_EQ(r["gpulayers"], 0);
    EXPECT_EQ(r["flash_attention"], false);
    EXPECT_EQ(r["ttsmaxlen"], 300);
}

TEST_F(Bridge, SpeechRequestBecomesTheRecord) {
    const std::string profile = R"({"text": " Hi there ", "words": [{"word": "hi", "duration": 0.5, "codes": [1, 2]}]})";
    // This is the speaker line the profile above must become: the word, its duration with two
    // decimals, and its codes between the start and end marks.
    const std::string line = "hi<|t_0.50|><|code_start|><|1|><|2|><|code_end|>";
    struct Case {
        json request;
        std::string prompt;
        int speaker_seed, audio_seed;
        std::string custom_text, custom_data;
    } cases[] = {
        {json::object(), "", 1, -1, "", ""},
        {{{"input", "  hello\n"}, {"voice", " CHEERY "}}, "hello", 2, -1, "", ""},
        {{{"text", "x"}, {"speaker_wav", "chatty"}, {"seed", "12"}}, "x", 5, 12, "", ""},
        {{{"input", "a"}, {"text", "b"}, {"voice", "Bob"}, {"seed", 7.9}}, "a", 42325, 7, "", ""},
        {{{"voice", " Bob "}, {"seed", "abc"}}, "", 42325, -1, "", ""},
        {{{"voice", ""}, {"speaker_wav", "nilu"}, {"seed", nullptr}}, "", 1, -1, "", ""},
        {{{"voice", nullptr}, {"speaker_wav", "sleepy"}}, "", 3, -1, "", ""},
        {{{"voice", "shouty"}, {"speaker_json", profile}}, "", 100, -1, "Hi there.", line},
        {{{"voice", "shouty"}, {"speaker_json", json::parse(profile)}}, "", 100, -1, "Hi there.", line},
        {{{"voice", "shouty"}, {"speaker_json", "{not json"}}, "", 4, -1, "", ""},
    };
    script({{"tts", {{"status", 1}, {"data", "UklGRg=="}}}});
    for (const auto &c : cases) {
        EXPECT_EQ(tts_generate(c.request), "UklGRg==") << c.request.dump();
        json r = calls("tts_generate").back();
        EXPECT_EQ(r["prompt"], c.prompt) << c.request.dump();
        EXPECT_EQ(r["speaker_seed"], c.speaker_seed) << c.request.dump();
        EXPECT_EQ(r["audio_seed"], c.audio_seed) << c.request.dump();
        EXPECT_EQ(r["custom_speaker_text"], c.custom_text) << c.request.dump();
        EXPECT_EQ(r["custom_speaker_data"], c.custom_data) << c.request.dump();
    }
    // The scripted answer still carries data, but a failed status makes the result empty.
    script({{"tts", {{"status", 0}, {"data", "UklGRg=="}}}});
    EXPECT_EQ(tts_generate({{"input", "hi"}}), "");
}

// 24000 samples at 16000 per second on one channel last 1.5 s, the duration the checks below look
// for.
TEST_F(Bridge, TranscriptionRecordAndTiming) {
    // 1.5 s of silence as a WAV, sent as a data URL.
    const std::string wav = pcm_to_wav(PcmAudio{16000, 1, std::vector<int16_t>(24000)});
    const json request = {{"audio_data", "data:audio/wav;base64," + base64_encode(wav)},
                          {"prompt", "names: Ana"},
                          {"language", " NL "},
                          {"suppress_non_speech", 1}};
    // Each segment row is start, end and text, with times in milliseconds; the bridge returns
    // seconds, so 820 becomes 0.82.
    script({{"whisper",
             {{"status", 1},
              {"data", " Hallo daar. Tot ziens."},
              {"segments",
               {{"language", "dutch"},
                {"duration_ms", 1500},
                {"segments", {{0, 820, " Hallo daar."}, {820, 1480, " Tot ziens."}}}}}}}});
    Transcription t = whisper_generate(request);
    json r = calls("whisper_generate").back();
    EXPECT_EQ(r["audio_data"], base64_encode(wav)); // without the data URL's head
    EXPECT_EQ(r["prompt"], "names: Ana");
    EXPECT_EQ(r["langcode"], "nl");
    EXPECT_EQ(r["suppress_non_speech"], true);
    EXPECT_EQ(t.text, " Hallo daar. Tot ziens.");
    // When the library gives timing, the language it reports is used and not the code from the
    // request.
    EXPECT_EQ(t.language, "dutch");
    EXPECT_DOUBLE_EQ(t.duration, 1.5);
    ASSERT_EQ(t.segments.size(), 2u);
    EXPECT_DOUBLE_EQ(t.segments[1].start, 0.82);
    EXPECT_DOUBLE_EQ(t.segments[1].end, 1.48);
    EXPECT_EQ(t.segments[1].text, " Tot ziens.");

    // A library without the timing call (or with an answer that cannot be
    // read): one segment over the whole audio, whose length a WAV header
    // tells; other audio has no known length.
    const EngineFunctions *bound = handle;
    EngineFunctions without = *bound;
    // Setting the pointer to null makes the copied table look like a library that lacks this call.
    without.whisper_last_segments = nullptr;
    struct Case {
        const EngineFunctions *library;
        json segments;
        json request;
        double duration;
        const char *language;
    } cases[] = {
        {&without, json::object(), request, 1.5, "nl"},
        {bound, json::object(), request, 1.5, "nl"}, // "{}": no timing
        {bound, {{"duration_ms", 9}, {"segments", {{0, "x", "y"}}}}, request, 1.5, "nl"},
        {&without, json::object(), {{"audio_data", base64_encode("ID3 an MP3 file")}}, 0, ""},
    };
    for (const Case &c : cases) {
        handle = c.library;
        script({{"whisper", {{"status", 1}, {"data", "Hallo."}, {"segments", c.segments}}}});
        t = whisper_generate(c.request);
        // The real table is restored right after the call. The ASSERT below can leave the test
        // early, and handle would then point at a local that no longer exists.
        handle = bound;
        EXPECT_EQ(t.text, "Hallo.") << c.segments.dump();
        EXPECT_EQ(t.language, c.language) << c.segments.dump();
        EXPECT_DOUBLE_EQ(t.duration, c.duration) << c.segments.dump();
        ASSERT_EQ(t.segments.size(), 1u) << c.segments.dump();
        EXPECT_EQ(t.segments[0].start, 0);
        EXPECT_DOUBLE_EQ(t.segments[0].end, c.duration);
        EXPECT_EQ(t.segments[0].text, "Hallo.");
    }

    // A failed transcription has no text and no timing; the timing is not asked for.
    script({{"whisper", {{"status", 0}, {"data", "ignored"}}}});
    // The count is taken relative to here, because the cases above already asked for timing.
    const size_t asked = calls("whisper_last_segments").size();
    t = whisper_generate(request);
    EXPECT_EQ(t.text, "");
    EXPECT_TRUE(t.segments.empty());
    EXPECT_EQ(calls("whisper_last_segments").size(), asked);
}

TEST_F(Bridge, ImageLoadRecordFromSettings) {
    args = parse_args_or_exit({"--threads", "3", "--sdthreads", "2", "--sdquant", "--sdvaeauto", "--sdnotile",
                               "--sdloramult", "0.5"});
    // The paths are seven plain texts in a row, so the compiler cannot notice two swapped ones.
    // Distinct names, and empty ones between them, show that each reaches its own field.
    EXPECT_TRUE(load_image_model("/m/sd.safetensors", "/m/vae.safetensors", "/m/lora.safetensors", "", "/m/clipl.st", "", ""));
    json r = calls("sd_load_model").back();
    EXPECT_EQ(r["model_filename"], "/m/sd.safetensors");
    EXPECT_EQ(r["vae_filename"], "/m/vae.safetensors");
    EXPECT_EQ(r["lora_filename"], "/m/lora.safetensors");
    EXPECT_EQ(r["t5xxl_filename"], "");
    EXPECT_EQ(r["clipl_filename"], "/m/clipl.st");
    EXPECT_EQ(r["clipg_filename"], "");
    EXPECT_EQ(r["threads"], 2);
    EXPECT_EQ(r["quant"], 1);
    EXPECT_EQ(r["taesd"], true);
    EXPECT_EQ(r["notile"], true);
    EXPECT_FLOAT_EQ(r["lora_multiplier"].get<float>(), 0.5f);
    EXPECT_EQ(r["executable_path"], dir->path + "/");
    // Without the options the general thread count applies, the switches are off and the LoRA
    // multiplier is 1.
    args = parse_args_or_exit({"--threads", "3"});
    script({{"sd_load_model", false}});
    EXPECT_FALSE(load_image_model("/m/sd.gguf", "", "", "", "", "", ""));
    r = calls("sd_load_model").back();
    EXPECT_EQ(r["threads"], 3);
    EXPECT_EQ(r["quant"], 0);
    EXPECT_EQ(r["taesd"], false);
    EXPECT_EQ(r["notile"], false);
    EXPECT_FLOAT_EQ(r["lora_multiplier"].get<float>(), 1.0f);
}

// --sdclipmerges reaches the library as an absolute path, named before the
// load; a named file that is missing is left out with a note and the
// library looks as usual.
TEST_F(Bridge, ImageStartNamesTheMergesTableBeforeTheLoad) {
    write_file(dir->file("sd.safetensors"), "stand-in");
    write_file(dir->file("merges.txt"), "#version: 0.2\na b\n");
    // The path is relative to the current directory, so a match with the absolute name below shows
    // that it was converted.
    const std::string relative = fs::relative(dir->file("merges.txt")).string();
    const struct Case {
        std::vector<std::string> merges_args;
        std::string named;
        bool note;
    } cases[] = {
        {{"--sdclipmerges", relative}, dir->file("merges.txt"), false},
        {{"--sdclipmerges", dir->file("absent.txt")}, "", true},
        {{}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.merges_args.empty() ? "(none)" : c.merges_args[1]);
        // The log is removed for each case, since the order check below compares everything logged
        // in it.
        fs::remove(dir->file("log.jsonl"));
        std::vector<std::string> argv = {"--sdmodel", dir->file("sd.safetensors")};
        argv.insert(argv.end(), c.merges_args.begin(), c.merges_args.end());
        args = parse_args_or_exit(argv);
        testing::internal::CaptureStdout();
        start_image_engine();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Missing SD CLIP merges file...") != std::string::npos, c.note) << out;
        std::vector<std::string> order;
        std::ifstream f(dir->file("log.jsonl"));
        for (std::string line; std::getline(f, line);) order.push_back(json::parse(line)["call"]);
        // The merges call is made even when there is no table to name, with an empty path, and it
        // must come first to have an effect on the load.
        EXPECT_EQ(order, (std::vector<std::string>{"sd_set_clip_merges", "sd_load_model"}));
        ASSERT_EQ(calls("sd_set_clip_merges").size(), 1u);
        EXPECT_EQ(calls("sd_set_clip_merges")[0]["path"], c.named);
    }
    // A successful start records the model in these globals; they go back to the state without an
    // image model for the tests that follow.
    fullsdmodelpath = "";
    friendlysdmodelname = "inactive";
}

// A load that failed for want of a merges table asks the installed fetch once
// and loads again; a load that failed for another reason, a fetch that fails
// and a second failed load end the start (exit 3) without asking again.
TEST_F(Bridge, ImageStartFetchesAMissingMergesTableOnce) {
    write_file(dir->file("sd.safetensors"), "stand-in");
    args = parse_args_or_exit({"--sdmodel", dir->file("sd.safetensors")});
    // A static can be used by the lambdas without capturing it. It is set to 0 separately because
    // the initial value applies only once per process, and a repeated run would go on counting.
    static int fetches;
    fetches = 0;
    set_clip_merges_fetch([] {
        fetches++;
        // Changing the script from inside the fetch lets the second load succeed, as if the
        // fetched table had made the difference.
        script({{"sd_load_model", true}}); // the table is in place now
        return true;
    });
    script({{"sd_load_model", false}, {"sd_clip_merges_missing", true}});
    testing::internal::CaptureStdout();
    start_image_engine();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Load Image Model OK: True"), std::string::npos);
    EXPECT_EQ(fetches, 1);
    // One failed load and one after the fetch.
    EXPECT_EQ(calls("sd_load_model").size(), 2u);
    EXPECT_EQ(fullsdmodelpath, dir->file("sd.safetensors"));
    fullsdmodelpath = "";
    friendlysdmodelname = "inactive";

    // In the death tests a fetch asked when it must not be ends with 42.
    script({{"sd_load_model", false}, {"sd_clip_merges_missing", false}});
    // EXPECT_EXIT runs the start in a child process, so its exit does not end the tests. The code
    // 42 tells an unwanted fetch from the expected exit with 3.
    set_clip_merges_fetch([] {
        std::_Exit(42);
        return true;
    });
    EXPECT_EXIT(start_image_engine(), testing::ExitedWithCode(3), "");
    script({{"sd_load_model", false}, {"sd_clip_merges_missing", true}});
    // The fetch prints to standard error because EXPECT_EXIT matches its pattern there. This shows
    // that the fetch was asked before the start gave up.
    set_clip_merges_fetch([] {
        fprintf(stderr, "fetch asked\n");
        return false;
    });
    EXPECT_EXIT(start_image_engine(), testing::ExitedWithCode(3), "fetch asked");
    fetches = 0;
    // This fetch claims success, but the script still reports a missing table, so the second load
    // fails too. Asking again would end the child with 42.
    set_clip_merges_fetch([] {
        if (++fetches > 1) std::_Exit(42);
        return true;
    });
    EXPECT_EXIT(start_image_engine(), testing::ExitedWithCode(3), "");
    // The fetch is global, so none stays installed for other tests.
    set_clip_merges_fetch(nullptr);
}

TEST_F(Bridge, ImageRequestBecomesTheRecord) {
    struct Case {
        json request;
        int sdclamped;
        int width, height, steps;
        double cfg;
    } sizes[] = {
        {json::object(), 0, 512, 512, 20, 5},
        {{{"width", "1000"}, {"height", 700}, {"steps", 200}, {"cfg_scale", "0.5"}}, 0, 960, 640, 80, 1},
        {{{"width", "1000"}, {"height", 700}, {"steps", 200}}, 768, 768, 512, 40, 5},
        {{{"width", 768}, {"height", 448}, {"steps", "30"}, {"cfg_scale", 30}}, 0, 768, 448, 30, 25},
        {{{"width", 30}, {"height", -5}, {"steps", 0}}, 0, 64, 64, 1, 5},
        {{{"width", 4096}, {"height", 1000}}, 0, 1024, 192, 20, 5},      // the longer side to the limit, aspect kept
        {{{"width", 640}, {"height", 2048}, {"steps", 41}}, 100, 128, 512, 40, 5}, // clamped limit at least 512
        {{{"width", 8192}, {"height", 64}}, 0, 1024, 64, 20, 5},       // a side never shrinks below 64
        {{{"width", 1100.7}, {"height", true}}, 0, 1024, 64, 20, 5},
    };
    for (const auto &c : sizes) {
        args.sdclamped = c.sdclamped;
        testing::internal::CaptureStdout();
        const std::string png = sd_generate(c.request);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(base64_decode(png).has_value()) << c.request.dump();
        const json r = calls("sd_generate").back();
        EXPECT_EQ(r["width"], c.width) << c.request.dump();
        EXPECT_EQ(r["height"], c.height) << c.request.dump();
        EXPECT_EQ(r["sample_steps"], c.steps) << c.request.dump();
        EXPECT_FLOAT_EQ(r["cfg_scale"].get<float>(), (float)c.cfg) << c.request.dump();
        // The notice must name the limit in force and not the setting: a setting of 100 is printed
        // as 512x512.
        const std::string r_text = std::to_string(std::max(c.sdclamped, 512));
        const std::string line = "\nImgGen: Clamped Mode (For Shared Use). Step counts and resolution are clamped to " +
                                 r_text + "x" + r_text + ".\n";
        EXPECT_EQ(out.find(line) != std::string::npos, c.sdclamped != 0) << out;
    }
    // The default checks below need the mode without clamping.
    args.sdclamped = 0;

    // Texts, seeds and the other defaults.
    sd_generate(json::object());
    json r = calls("sd_generate").back();
    EXPECT_EQ(r["prompt"], "high quality");
    EXPECT_EQ(r["negative_prompt"], "");
    EXPECT_EQ(r["init_images"], "");
    EXPECT_FLOAT_EQ(r["denoising_strength"].get<float>(), 0.6f);
    EXPECT_EQ(r["seed"], -1);
    EXPECT_EQ(r["sample_method"], "k_euler_a");
    EXPECT_EQ(r["clip_skip"], -1);
    // Of several initial images only the first is used. The sampler name is passed in lower case,
    // and a clip_skip of 2.9 is cut to 2.
    sd_generate({{"prompt", "a cat"}, {"negative_prompt", "dogs"}, {"seed", "42"}, {"sampler_name", "DPM++ 2M"},
                 {"clip_skip", 2.9}, {"denoising_strength", "0.25"}, {"init_images", {"aW1n", "b3RoZXI="}}});
    r = calls("sd_generate").back();
    EXPECT_EQ(r["prompt"], "a cat");
    EXPECT_EQ(r["negative_prompt"], "dogs");
    EXPECT_EQ(r["seed"], 42);
    EXPECT_EQ(r["sample_method"], "dpm++ 2m");
    EXPECT_EQ(r["clip_skip"], 2);
    EXPECT_FLOAT_EQ(r["denoising_strength"].get<float>(), 0.25f);
    EXPECT_EQ(r["init_images"], "aW1n");
    // An empty list, a list with an empty text and null all mean no initial image.
    for (const json &init : {json::array(), json::array({""}), json(nullptr)}) {
        sd_generate({{"init_images", init}});
        EXPECT_EQ(calls("sd_generate").back()["init_images"], "") << init.dump();
    }
    // The head of the data URL is removed, and a seed too large for a 32-bit integer is held at
    // the largest one.
    sd_generate({{"init_images", {"data:image/png;base64,aW1n"}}, {"seed", 1e12}});
    r = calls("sd_generate").back();
    EXPECT_EQ(r["init_images"], "aW1n");
    EXPECT_EQ(r["seed"], 2147483647);

    // Forced prompt parts: the request's adapter, else the loaded one.
    const json forced = {{"add_sd_prompt", "masterpiece"}, {"add_sd_negative_prompt", "blurry"}};
    // The forced part is joined with a comma only when there is text before it; the empty negative
    // prompt becomes just "blurry".
    sd_generate({{"prompt", "a cat"}, {"adapter", forced}});
    r = calls("sd_generate").back();
    EXPECT_EQ(r["prompt"], "a cat, masterpiece");
    EXPECT_EQ(r["negative_prompt"], "blurry");
    chatcompl_adapter.set({{"add_sd_prompt", "loaded"}});
    // An empty prompt that was given is not replaced by the default, so only the loaded part
    // remains. The request below leaves the prompt out, so it gets "high quality" first, and its
    // own adapter is used without the loaded one.
    sd_generate({{"prompt", ""}, {"negative_prompt", "dogs"}});
    r = calls("sd_generate").back();
    EXPECT_EQ(r["prompt"], "loaded");
    EXPECT_EQ(r["negative_prompt"], "dogs");
    sd_generate({{"adapter", forced}});
    EXPECT_EQ(calls("sd_generate").back()["prompt"], "high quality, masterpiece");
    // SetUp does not reset the adapter, so it is cleared here.
    chatcompl_adapter.set(json());

    // Text in a numeric field fails before the engine; a failed engine gives nothing.
    const size_t before = calls("sd_generate").size();
    for (json bad : {json{{"width", "wide"}}, json{{"steps", "many"}}, json{{"cfg_scale", "high"}},
                     json{{"seed", "1.5"}}, json{{"denoising_strength", {0.5}}}})
        EXPECT_THROW(sd_generate(bad), std::invalid_argument) << bad.dump();
    EXPECT_EQ(calls("sd_generate").size(), before);
    script({{"sd", {{"status", 0}}}});
    EXPECT_EQ(sd_generate(json::object()), "");
}

TEST_F(Bridge, ImageProgressFollowsTheRunningImage) {
    EXPECT_FALSE(image_progress().running);
    // Six steps of 150 ms last about 0.9 s, which gives the 40 ms polling below many chances to
    // see a step.
    script({{"sd", {{"step_ms", 150}}}});
    // The flag is written by one thread and read by another, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread job([&] {
        sd_generate({{"steps", 6}, {"width", 64}, {"height", 64}});
        done = true;
    });
    std::vector<ImageProgress> seen;
    while (!done) {
        seen.push_back(image_progress());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    job.join();
    EXPECT_FALSE(image_progress().running);
    // Starting at -1 lets the first reading be step 0.
    int last = -1;
    for (const ImageProgress &p : seen) {
        // Readings from before the start or after the end are allowed, but they must be all zero
        // and not hold values of an earlier image.
        if (!p.running) {
            EXPECT_EQ(p.step, 0);
            EXPECT_EQ(p.steps, 0);
            continue;
        }
        EXPECT_EQ(p.steps, 6);
        EXPECT_GE(p.step, last); // never backwards
        EXPECT_LE(p.step, 6);
        last = p.step;
    }
    // Without this check the loop would pass even if every reading had said that nothing was
    // running.
    EXPECT_GE(last, 1) << "no step was seen while the image was made";

    // A library without the call: never running.
    const EngineFunctions *bound = handle;
    EngineFunctions without = *bound;
    without.sd_get_progress = nullptr;
    handle = &without;
    std::thread again([] { sd_generate({{"steps", 4}}); });
    // Four steps take about 600 ms under the script above, so after 200 ms the image is still
    // being made and the answer comes from the missing call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(image_progress().running);
    // The thread works through handle, which points at a local table, so it must end before handle
    // is put back and the table goes away.
    again.join();
    handle = bound;
}

TEST(SpeechVoices, ProfilesAndHashes) {
    auto profile = [](const std::string &s) { return tts_prepare_voice_json(s); };
    // The phrase is trimmed and gets a closing period. Durations have two decimals: 0.125 lies
    // exactly halfway and comes out as 0.12. A word without codes is kept with an empty code
    // block.
    auto p = profile(R"({"text": "hello world ", "words": [{"word": "hello", "duration": 0.5, "codes": [1, 2]},
                        {"word": "world", "duration": 1, "codes": []}, {"word": "x", "duration": 0.125, "codes": [7]}]})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)["phrase"], "hello world.");
    EXPECT_EQ((*p)["voice"], "hello<|t_0.50|><|code_start|><|1|><|2|><|code_end|>\n"
                             "world<|t_1.00|><|code_start|><|code_end|>\n"
                             "x<|t_0.12|><|code_start|><|7|><|code_end|>");
    // A profile needs a text that is not empty and at least one word, and each word needs a
    // numeric duration. Anything else gives no profile and does not throw.
    for (const char *bad : {"", "{", "[]", R"({"text": "", "words": [{"word": "a", "duration": 1, "codes": [1]}]})",
                            R"({"text": "hi", "words": []})", R"({"text": "hi"})",
                            R"({"text": "hi", "words": [{"word": "a", "duration": "long", "codes": [1]}]})",
                            R"({"text": "hi", "words": [{"word": "a", "codes": [1]}]})"})
        EXPECT_FALSE(profile(bad).has_value()) << bad;

    // The hash becomes the speaker seed of a voice that is not built in, so another result would
    // give the same name another voice. Upper and lower case count: "Bob" and "bob" differ.
    const std::pair<const char *, long long> hashes[] = {
        {"Bob", 42325}, {"bob", 50951}, {"", 35343}, {"\xe6\x97\xa5\xe6\x9c\xac", 44335}, {"Zo\xc3\xab the voice", 49818}};
    for (auto &[name, want] : hashes) EXPECT_EQ(simple_lcg_hash(name), want) << name;
    const std::string long_name(5000, 'z');
    const long long h = simple_lcg_hash(long_name);
    // Results lie from 10000 to 99998, even for a long name. That keeps them apart from the small
    // seeds of the built-in voices and from the 100 used for speaker profiles.
    EXPECT_GE(h, 10000);
    EXPECT_LT(h, 10000 + 89999);
}

TEST_F(Bridge, BackendFields) {
    // A value inherited from the shell would hide whether the bridge set the variable.
    unsetenv("CUDA_VISIBLE_DEVICES");
    args = parse_args_or_exit({"--usecublas", "normal", "1"});
    load_model_inputs in = set_backend_props(load_model_inputs{});
    // Choosing GPU 1 makes it the only visible device, so its index among the visible ones is 0.
    // Ordering by PCI bus keeps the numbering independent of how fast the cards are.
    EXPECT_EQ(in.cublas_info, 0);
    EXPECT_STREQ(getenv("CUDA_VISIBLE_DEVICES"), "1");
    EXPECT_STREQ(getenv("HIP_VISIBLE_DEVICES"), "1");
    EXPECT_STREQ(getenv("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");

    args = parse_args_or_exit({"--useclblast", "2", "1"});
    // The two numbers become the last digits of one integer, so 2 and 1 give 121.
    EXPECT_EQ(set_backend_props(load_model_inputs{}).clblast_info, 121);
    args = parse_args_or_exit({"--usevulkan", "0", "2"});
    // The device numbers are joined into a text, so the leading 0 of "02" is kept.
    EXPECT_STREQ(set_backend_props(tts_load_model_inputs{}).vulkan_info, "02");
    args = parse_args_or_exit({"--quiet", "--debugmode"});
    sd_load_model_inputs sd = set_backend_props(sd_load_model_inputs{});
    EXPECT_TRUE(sd.quiet);
    EXPECT_EQ(sd.debugmode, 1);
    // Without Vulkan the field is an empty text and not a null pointer, which EXPECT_STREQ would
    // tell apart.
    EXPECT_STREQ(sd.vulkan_info, "");
}

TEST_F(Bridge, TokenIds) {
    script({{"token_count", {{"count", 3}, {"ids", {5, 6, 7}}}}, {"detokenize", "abc\\xff"}});
    EXPECT_EQ(tokenize_ids("hi", true), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(calls("token_count").back()["addspecial"], 1);
    // The count claims 60000 ids where the script supplies one. Such a count is refused, as is a
    // negative one, and the result is an empty list.
    script({{"token_count", {{"count", 60000}, {"ids", {5}}}}});
    EXPECT_TRUE(tokenize_ids("hi", false).empty());
    script({{"token_count", {{"count", -1}, {"ids", {5}}}}, {"detokenize", "abc\\xff"}});
    EXPECT_TRUE(tokenize_ids("hi", false).empty());
    // The invalid byte at the end of the scripted text is dropped.
    EXPECT_EQ(detokenize_ids({1, 2}), "abc");
    EXPECT_EQ(calls("detokenize").back()["ids"], json::array({1, 2}));
    EXPECT_EQ(detokenize_ids({}), "");
    EXPECT_EQ(detokenize_ids(std::vector<int>(65536, 1)), "");
    // Only the first of the three calls reached the engine: an empty list and one of 65536 ids are
    // answered with an empty text beforehand.
    EXPECT_EQ(calls("detokenize").size(), 1u);
}

// The choice of build looks only at which files exist in the program directory.
TEST(LibraryChoice, RulesPickTheRightFile) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> argv;
        std::string want;
    } cases[] = {
        {{"ombrel_default.so"}, {}, "ombrel_default.so"},
        {{"ombrel_default.so", "ombrel_hipblas.so"}, {"--usecublas"}, "ombrel_hipblas.so"},
        {{"ombrel_default.so", "ombrel_cublas.so", "ombrel_hipblas.so"}, {"--usecublas"}, "ombrel_cublas.so"},
        {{"ombrel_default.so"}, {"--noavx2", "--useclblast", "0", "0"}, "ombrel_default.so"},
        {{"ombrel_default.so", "ombrel_clblast_failsafe.so", "ombrel_clblast_noavx2.so"},
         {"--failsafe", "--noavx2", "--useclblast", "0", "0"}, "ombrel_clblast_failsafe.so"},
        {{"ombrel_default.so", "ombrel_failsafe.so", "ombrel_noavx2.so"}, {"--failsafe"}, "ombrel_failsafe.so"},
        {{"ombrel_default.so", "ombrel_noavx2.so"}, {"--noavx2"}, "ombrel_noavx2.so"},
        {{"ombrel_default.so", "ombrel_vulkan_noavx2.so"}, {"--noavx2", "--usevulkan"}, "ombrel_vulkan_noavx2.so"},
        {{"ombrel_default.so", "ombrel_vulkan.so"}, {"--usevulkan", "1"}, "ombrel_vulkan.so"},
        {{"ombrel_default.so"}, {"--usevulkan"}, "ombrel_default.so"},
        {{"ombrel_default.so", "ombrel_clblast.so"}, {"--useclblast", "1", "0"}, "ombrel_clblast.so"},
        {{"precompiled_ombrel_default.so"}, {}, "precompiled_ombrel_default.so"},
        {{"ombrel_default.dll"}, {}, "ombrel_default.dll"},
    };
    for (auto &c : cases) {
        obxtest::TempDir d;
        // Empty files are enough, since the choice never opens them.
        for (auto &f : c.files) write_file(d.file(f), "");
        set_program_directory(d.path);
        args = parse_args_or_exit(c.argv);
        convert_outdated_args(args);
        testing::internal::CaptureStdout();
        EXPECT_EQ(choose_library_file(), c.want) << c.want;
        // The output is not checked, but the capture has to be ended: googletest aborts when a
        // second one starts while the first is active.
        testing::internal::GetCapturedStdout();
    }
    set_program_directory("");
}

TEST(LibraryChoice, RunOptionLabelsFollowTheFiles) {
    obxtest::TempDir d;
    for (const char *f : {"ombrel_default.so", "ombrel_vulkan.so", "ombrel_failsafe.so"}) write_file(d.file(f), "");
    set_program_directory(d.path);
    // Only builds whose files exist are offered, in the program's own order and not by file name.
    EXPECT_EQ(runopts(), (std::vector<std::string>{"Use CPU", "Use Vulkan", "Failsafe Mode (Older CPU)"}));
    // The full list of pairs names builds that have no file too, so hipBLAS stands at index 2
    // here.
    EXPECT_EQ(lib_option_pairs()[2].second, "Use hipBLAS (ROCm)");
    set_program_directory("");
}

TEST(LibraryChoice, MissingFunctionEndsTheProcess) {
    // A library lacking the contract's functions: the loader's error ends the process.
    obxtest::TempDir d;
    // zlib is a real shared library, so loading it works and the failure comes from looking up the
    // engine's functions. The path is the one Debian and Ubuntu use on x86-64.
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", d.file("ombrel_default.so"));
    // The block runs in a child process, so neither the exit nor the changed program directory and
    // args reach the tests here. The message is matched on standard error.
    EXPECT_EXIT(
        {
            set_program_directory(d.path);
            args = Settings{};
            init_library();
        },
        testing::ExitedWithCode(1), "undefined symbol: load_model");
}
