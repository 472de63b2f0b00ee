// The bridge over our real engine library and the tiny model: a native request
// goes in, real text comes out, with the token helpers agreeing; a file that is
// no model fails to load with the library's reason.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/program_paths.h"
#include "engine/library.h"
#include "engine/textgen.h"
#include "settings/settings.h"
#include "support/test_support.h"

TEST(RealEngine, GeneratesThroughTheBridge) {
    EXPECT_EXIT(
        {
            set_program_directory(obxtest::bin_dir());
            args = parse_args_or_exit({"--threads", "2", "--contextsize", "512", "--quiet"});
            maxctx = 512;
            init_library();
            if (!load_model(obxtest::tiny_model())) _exit(10);
            json r = generate({{"prompt", "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
                               {"max_length", 24}, {"temperature", 0}, {"top_k", 1}, {"sampler_seed", 3}});
            if (r["status"] != 1 || r["completion_tokens"].get<int>() < 1) _exit(11);
            if (r["text"].get<std::string>().empty()) _exit(12);
            // The same greedy request gives the same text again (fast-forwarded this time).
            json again = generate({{"prompt", "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
                                   {"max_length", 24}, {"temperature", 0}, {"top_k", 1}, {"sampler_seed", 3}});
            if (again["text"] != r["text"]) _exit(13);
            std::vector<int> ids = tokenize_ids("Hello world", false);
            if (ids.empty() || detokenize_ids(ids) != "Hello world") _exit(14);
            if (handle->get_chat_template() == nullptr ||
                std::string(handle->get_chat_template()).find("im_start") == std::string::npos)
                _exit(15);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The library prints why it cannot load a file (llama.cpp's detail on standard
// error, its own line on standard output, both even in quiet mode); the load
// keeps those words.
TEST(RealEngine, FileThatIsNoModelFailsWithTheLibrarysReason) {
    obxtest::TempDir dir;
    const std::string broken = dir.file("broken.gguf");
    obxtest::write_file(broken, "NOTGGUF: these bytes are no model at all");
    EXPECT_EXIT(
        {
            set_program_directory(obxtest::bin_dir());
            args = parse_args_or_exit({"--threads", "1", "--quiet"});
            init_library();
            std::string reason;
            if (load_model(broken, &reason)) _exit(10);
            fprintf(stderr, "reason: [%s]\n", reason.c_str());
            if (reason.find("invalid magic characters") == std::string::npos) _exit(11);
            if (reason.find("Error: failed to load the model " + broken) == std::string::npos) _exit(12);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}
