// The vision projector through the C interface: the tiny model with the tiny
// projector that obx-tinymodel writes (16 embeddings per image).
#include <string>
#include <thread>

#include <webp/encode.h>

#include "common/base64.h"
#include "common/png.h"
#include "engine_fixture.h"
#include "support/test_support.h"

namespace {

const std::string &projector_file(const char *size) {
    static obxtest::TempDir dir;
    static std::map<std::string, std::string> made;
    auto &p = made[size];
    if (p.empty()) {
        p = dir.file(std::string("mmproj-") + size + ".gguf");
        auto r = obxtest::run({obxtest::bin_dir() + "/obx-tinymodel", p, "--mmproj", "--size", size}, "", 60);
        if (r.exit_code != 0) throw std::runtime_error("obx-tinymodel --mmproj failed: " + r.err);
    }
    return p;
}

class Vision : public ::testing::Test {
  protected:
    const BoundEngine *e = nullptr;
    void SetUp() override {
        e = &engine_lib();
        load_model_inputs in = tiny_load();
        in.mmproj_filename = projector_file("tiny").c_str();
        in.visionmaxres = 1024;
        ensure_loaded(in);
    }
    generation_outputs run(const char *prompt, std::vector<std::string> images) {
        generation_inputs g = greedy_request(prompt, 4);
        for (size_t i = 0; i < images.size(); i++) g.images[i] = images[i].c_str();
        for (size_t i = images.size(); i < OBX_IMAGES_MAX; i++) g.images[i] = "";
        return e->generate(g);
    }
};

} // namespace

TEST_F(Vision, ImagesAddTheirEmbeddingsAndAreReusedOnlyWhenTheSame) {
    const std::string a = obxtest::png_base64(40, 30, 1), b = obxtest::png_base64(64, 64, 2);
    generation_outputs plain = run("Describe:", {});
    ASSERT_EQ(plain.status, 1);
    generation_outputs one = run("Describe:", {a});
    ASSERT_EQ(one.status, 1) << one.text;
    EXPECT_EQ(one.prompt_tokens, plain.prompt_tokens + 16);
    generation_outputs two = run("Describe:", {a, b});
    ASSERT_EQ(two.status, 1) << two.text;
    EXPECT_EQ(two.prompt_tokens, plain.prompt_tokens + 32);
    // The same images again: only the last prompt token is processed.
    generation_outputs again = run("Describe:", {a, b});
    EXPECT_EQ(again.prompt_tokens, two.prompt_tokens);
    EXPECT_EQ(e->get_last_processed_count(), 1);
    EXPECT_STREQ(std::string(again.text).c_str(), std::string(two.text).c_str());
    // A different second image: the first stays cached, the second is evaluated again.
    generation_outputs swapped = run("Describe:", {a, obxtest::png_base64(64, 64, 3)});
    ASSERT_EQ(swapped.status, 1);
    EXPECT_EQ(e->get_last_processed_count(), swapped.prompt_tokens - (1 + 16));
}

TEST_F(Vision, BadImagesFailTheRequestOnly) {
    struct Case {
        const char *name;
        std::string image, reason;
    } cases[] = {
        {"not base64", "this is not base64!", "is not base64 text"},
        {"not an image", base64_encode("plain words, not pixels"), "is not an image this engine can read"},
    };
    for (const auto &c : cases) {
        generation_outputs r = run("Describe:", {obxtest::png_base64(8, 8, 1), c.image});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_NE(std::string(r.text).find("image 2 " + c.reason), std::string::npos) << c.name << ": " << r.text;
        EXPECT_EQ(run("Describe:", {}).status, 1) << c.name; // the next request is served
    }
    // A data URL prefix is accepted as sent by browsers.
    EXPECT_EQ(run("Describe:", {"data:image/png;base64," + obxtest::png_base64(8, 8, 4)}).status, 1);
}

// A picture as a PNG and as a lossless WebP: the same pixels either way.
struct SamePicture {
    std::string png, webp;
    explicit SamePicture(int w, int h) {
        std::string rgba((size_t)w * h * 4, '\xff');
        for (size_t i = 0; i < rgba.size(); i++)
            if (i % 4 != 3) rgba[i] = (char)((i * 13 + i / 97) & 0xff);
        png = encode_png(w, h, rgba);
        uint8_t *out = nullptr;
        const size_t n = WebPEncodeLosslessRGBA((const uint8_t *)rgba.data(), w, h, w * 4, &out);
        webp.assign((const char *)out, n);
        WebPFree(out);
    }
};

TEST_F(Vision, WebpReadsAsThePngOfTheSamePicture) {
    const SamePicture pic(48, 36);
    ASSERT_FALSE(pic.webp.empty());
    generation_outputs png = run("Describe:", {base64_encode(pic.png)});
    ASSERT_EQ(png.status, 1) << png.text;
    const std::string png_text = png.text;
    generation_outputs webp = run("Describe:", {"data:image/webp;base64," + base64_encode(pic.webp)});
    ASSERT_EQ(webp.status, 1) << webp.text;
    EXPECT_EQ(webp.prompt_tokens, png.prompt_tokens);
    EXPECT_EQ(std::string(webp.text), png_text); // the same embeddings, greedy
    // The same WebP again is the same image: only the text after it is new.
    generation_outputs again = run("Describe:", {base64_encode(pic.webp)});
    ASSERT_EQ(again.status, 1);
    EXPECT_EQ(e->get_last_processed_count(), 1);

    // A small file declaring a huge canvas is refused from its header, and a
    // cut one fails its request only.
    std::string bomb = pic.webp;
    ASSERT_EQ(bomb.compare(12, 4, "VP8L"), 0);
    // VP8L: after the signature byte, 14 bits of width - 1 and 14 of height - 1.
    const uint32_t dims = (16383u) | (16383u << 14);
    for (int i = 0; i < 4; i++) bomb[21 + i] = (char)((((uint8_t)bomb[21 + i]) & (i == 3 ? 0xf0 : 0x00)) | ((dims >> (8 * i)) & (i == 3 ? 0x0f : 0xff)));
    generation_outputs r = run("Describe:", {base64_encode(bomb)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(std::string(r.text).find("image 1 is too large (16384x16384 pixels)"), std::string::npos) << r.text;
    r = run("Describe:", {base64_encode(pic.webp.substr(0, pic.webp.size() / 2))});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(std::string(r.text).find("image 1 could not be decoded"), std::string::npos) << r.text;
    EXPECT_EQ(run("Describe:", {}).status, 1);
}

// With two slots an image is evaluated on its own slot's sequence between
// the shared steps: the answer is the one it gets alone, the other slot's
// text is untouched, and the slot keeps the image for its next request.
TEST_F(Vision, ImagesGoIntoTheirOwnSlotBesideAnotherGeneration) {
    load_model_inputs in = tiny_load();
    in.mmproj_filename = projector_file("tiny").c_str();
    in.visionmaxres = 1024;
    ensure_loaded(in, 2);
    const std::string a = obxtest::png_base64(40, 30, 1);
    generation_inputs pic = greedy_request("Describe:", 20);
    pic.images[0] = a.c_str();
    for (int i = 1; i < OBX_IMAGES_MAX; i++) pic.images[i] = "";
    const generation_outputs alone = e->generate(pic);
    ASSERT_EQ(alone.status, 1) << alone.text;
    const std::string alone_text = alone.text;
    generation_inputs words = greedy_request("once upon a time", 300);
    const std::string words_alone = e->generate(words).text;

    std::string words_beside;
    std::thread other([&] { words_beside = e->generate_in_slot(0, words).text; });
    while (e->has_finished() || e->get_stream_count() < 3) std::this_thread::yield();
    const generation_outputs beside = e->generate_in_slot(1, pic);
    ASSERT_EQ(beside.status, 1) << beside.text;
    EXPECT_EQ(std::string(beside.text), alone_text);
    const generation_outputs again = e->generate_in_slot(1, pic);
    EXPECT_EQ(e->get_slot_outcome(1).processed_count, 1) << "the image stays in slot 1's cache";
    EXPECT_EQ(std::string(again.text), alone_text);
    other.join();
    EXPECT_EQ(words_beside, words_alone);
}

TEST(VisionLoad, ProjectorOfAnotherWidthIsRefused) {
    const BoundEngine &e = engine_lib();
    load_model_inputs in = tiny_load();
    in.mmproj_filename = projector_file("bench").c_str(); // 768 wide, the tiny model is 64
    forget_load();
    testing::internal::CaptureStdout();
    const bool ok = e.load_model(in);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("could not be loaded"), std::string::npos) << out;
    EXPECT_NE(out.find("mismatch between text model (n_embd = 64) and mmproj (n_embd = 768)"), std::string::npos) << out;
    forget_load();
}
