// A1111 infotexts: what is written for an image, and that reading it back
// gives the prompt, the negative prompt and each setting again, for texts
// whose values hold the separators.
#include <gtest/gtest.h>

#include "server/infotext.h"

using ojson = nlohmann::ordered_json;

TEST(Infotext, WrittenAndReadBack) {
    struct Case {
        ImageRequest request;
        std::string model, text;
        ojson read;
    };
    ImageRequest plain;
    plain.prompt = "a cat";
    ImageRequest full = plain;
    full.prompt = "a cat,\non two lines";
    full.negative_prompt = "blur\nand noise";
    full.init_image = "aW1n";
    full.denoising_strength = 0.25;
    full.clip_skip = 2;
    full.cfg_scale = 7;
    full.steps = 12;
    full.width = 640;
    full.height = 384;
    const Case cases[] = {
        {plain, "tiny-sd", "a cat\nSteps: 20, Sampler: Euler a, CFG scale: 5.0, Seed: 7, Size: 512x512, Model: tiny-sd",
         {{"Prompt", "a cat"}, {"Negative prompt", ""}, {"Steps", "20"}, {"Sampler", "Euler a"}, {"CFG scale", "5.0"},
          {"Seed", "7"}, {"Size", "512x512"}, {"Model", "tiny-sd"}}},
        // Separators in a value: it is written as JSON text and read back whole.
        {full, "sd: v1, \"pruned\"",
         "a cat,\non two lines\nNegative prompt: blur\nand noise\nSteps: 12, Sampler: Euler a, CFG scale: 7.0, "
         "Seed: 7, Size: 640x384, Model: \"sd: v1, \\\"pruned\\\"\", Denoising strength: 0.25, Clip skip: 2",
         {{"Prompt", "a cat,\non two lines"}, {"Negative prompt", "blur\nand noise"}, {"Steps", "12"},
          {"Sampler", "Euler a"}, {"CFG scale", "7.0"}, {"Seed", "7"}, {"Size", "640x384"},
          {"Model", "sd: v1, \"pruned\""}, {"Denoising strength", "0.25"}, {"Clip skip", "2"}}},
    };
    for (const Case &c : cases) {
        const std::string text = make_infotext(c.request, 7, "Euler a", c.model);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(parse_infotext(text), c.read) << text;
    }
    // Texts another program wrote: no settings line is all prompt; a broken quote is taken as it stands.
    EXPECT_EQ(parse_infotext("just words: and more"), (ojson{{"Prompt", "just words: and more"}, {"Negative prompt", ""}}));
    EXPECT_EQ(parse_infotext("x\nSteps: 3, Model: \"open, Seed: 4"),
              (ojson{{"Prompt", "x"}, {"Negative prompt", ""}, {"Steps", "3"}, {"Model", "\"open"}, {"Seed", "4"}}));
}
