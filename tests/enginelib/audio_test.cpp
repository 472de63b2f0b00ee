// Audio input through the C interface: the tiny model with the Ultravox-style
// audio projector that obx-tinymodel writes (50 embeddings per 30-second
// window of audio), the vision-only projector, and the file holding both.
#include <string>
#include <vector>

#include "common/base64.h"
#include "engine_fixture.h"
#include "support/test_support.h"

namespace {

// Files made from a WAV with sox (MP3 and other layouts), in a folder of the test's.
std::string converted(const std::string &wav, const std::string &name, const std::vector<std::string> &sox_args) {
    static obxtest::TempDir dir;
    const std::string in = dir.file("in-" + name + ".wav"), out = dir.file(name);
    obxtest::write_file(in, wav);
    std::vector<std::string> argv{"/usr/bin/sox", in};
    argv.insert(argv.end(), sox_args.begin(), sox_args.end());
    argv.push_back(out);
    const auto r = obxtest::run(argv, "", 60);
    if (r.exit_code != 0) throw std::runtime_error("sox failed: " + r.err);
    return obxtest::read_file(out);
}

std::string as_audio(const std::string &bytes) { return "data:audio/wav;base64," + base64_encode(bytes); }

class Audio : public ::testing::Test {
  protected:
    const BoundEngine *e = nullptr;
    void load(const std::string &projector) {
        e = &engine_lib();
        load_model_inputs in = tiny_load();
        in.mmproj_filename = projector.c_str();
        in.visionmaxres = 1024;
        ensure_loaded(in);
    }
    generation_outputs run(const char *prompt, const std::vector<std::string> &media) {
        generation_inputs g = greedy_request(prompt, 4);
        for (size_t i = 0; i < OBX_IMAGES_MAX; i++) g.images[i] = i < media.size() ? media[i].c_str() : "";
        return e->generate(g);
    }
};

} // namespace

// Every clip adds one window's 50 embeddings (two windows past 30 seconds),
// whatever its rate, layout or format; the same clip again is taken from the
// cache, another one is not.
TEST_F(Audio, ClipsAddTheirEmbeddingsAndAreReusedOnlyWhenTheSame) {
    load(obxtest::tiny_audio_projector());
    EXPECT_EQ(e->get_projector_media(), OBX_MEDIA_AUDIO);
    const std::string tone = obxtest::tone_wav(1.0, 16000, 1, 440);
    struct Case {
        const char *name;
        std::string bytes;
        int embeddings;
    } cases[] = {
        {"16 kHz mono WAV", tone, 50},
        {"44.1 kHz stereo WAV", obxtest::tone_wav(1.5, 44100, 2, 330), 50},
        {"MP3", converted(tone, "tone.mp3", {}), 50},
        {"40 seconds", obxtest::tone_wav(40.0, 16000, 1, 220), 100},
    };
    const generation_outputs plain = run("Listen:", {});
    ASSERT_EQ(plain.status, 1);
    for (const auto &c : cases) {
        const generation_outputs first = run("Listen:", {as_audio(c.bytes)});
        ASSERT_EQ(first.status, 1) << c.name << ": " << first.text;
        EXPECT_EQ(first.prompt_tokens, plain.prompt_tokens + c.embeddings) << c.name;
        const std::string text = first.text;
        // The same bytes again (without a data URL prefix this time): only the last prompt token is processed.
        const generation_outputs again = run("Listen:", {base64_encode(c.bytes)});
        ASSERT_EQ(again.status, 1) << c.name;
        EXPECT_EQ(e->get_last_processed_count(), 1) << c.name;
        EXPECT_EQ(std::string(again.text), text) << c.name;
    }
    // Another clip after the tone: nothing but the start token is reused.
    run("Listen:", {as_audio(tone)});
    const generation_outputs other = run("Listen:", {as_audio(obxtest::tone_wav(1.0, 16000, 1, 880))});
    ASSERT_EQ(other.status, 1);
    EXPECT_EQ(e->get_last_processed_count(), other.prompt_tokens - 1);
    // Two clips after the first alone: the first is reused, the second follows it.
    run("Listen:", {as_audio(tone)});
    const generation_outputs two = run("Listen:", {as_audio(tone), as_audio(cases[1].bytes)});
    ASSERT_EQ(two.status, 1) << two.text;
    EXPECT_EQ(two.prompt_tokens, plain.prompt_tokens + 100);
    EXPECT_EQ(e->get_last_processed_count(), two.prompt_tokens - 1 - 50);
}

TEST_F(Audio, BadAudioFailsTheRequestOnly) {
    load(obxtest::tiny_audio_projector());
    struct Case {
        const char *name;
        std::string entry, reason;
    } cases[] = {
        {"not base64", "data:audio/wav;base64,this is not base64!", "audio 1 is not base64 text"},
        {"not audio", as_audio("plain words, neither sound nor pixels"),
         "audio 1 is not an image this engine can read (PNG, JPEG, WebP, BMP, GIF, TGA, PSD, HDR, PIC or PNM) nor "
         "audio (WAV, MP3 or FLAC)"},
        {"not audio, sent as an image", base64_encode("plain words"), "image 1 is not an image this engine can read"},
        {"a WAV header alone", as_audio(obxtest::tone_wav(1.0, 16000, 1, 440).substr(0, 44)),
         "audio 1 could not be decoded: the audio holds no samples"},
    };
    for (const auto &c : cases) {
        generation_outputs r = run("Listen:", {as_audio(obxtest::tone_wav(0.5, 16000, 1, 440)), c.entry});
        EXPECT_EQ(r.status, 0) << c.name;
        const std::string text = r.text ? r.text : "";
        // The second entry is numbered by what it was sent as.
        std::string want = c.reason;
        if (want.rfind("audio 1", 0) == 0) want.replace(0, 7, "audio 2");
        EXPECT_NE(text.find(want), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(run("Listen:", {}).status, 1) << c.name; // the next request is served
    }
}

// A projector takes the kinds it has an encoder for: the other kind is left
// out of the prompt (with a note), not refused.
TEST_F(Audio, EachProjectorTakesItsOwnKinds) {
    const std::string image = obxtest::png_base64(32, 32, 1), sound = as_audio(obxtest::tone_wav(1.0, 16000, 1, 440));
    struct Case {
        const char *name;
        std::string projector;
        int media, image_tokens, audio_tokens;
    } cases[] = {
        {"vision only", obxtest::tiny_projector(), OBX_MEDIA_IMAGES, 16, 0},
        {"audio only", obxtest::tiny_audio_projector(), OBX_MEDIA_AUDIO, 0, 50},
        {"vision and audio", obxtest::tiny_vision_audio_projector(), OBX_MEDIA_IMAGES | OBX_MEDIA_AUDIO, 16, 50},
    };
    for (const auto &c : cases) {
        load(c.projector);
        EXPECT_EQ(e->get_projector_media(), c.media) << c.name;
        const generation_outputs plain = run("Look and listen:", {});
        ASSERT_EQ(plain.status, 1) << c.name;
        testing::internal::CaptureStdout();
        const generation_outputs both = run("Look and listen:", {image, sound});
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(both.status, 1) << c.name << ": " << both.text;
        EXPECT_EQ(both.prompt_tokens, plain.prompt_tokens + c.image_tokens + c.audio_tokens) << c.name;
        EXPECT_EQ(out.find("image 1 is a picture, which the projector does not take; it is left out") != std::string::npos,
                  c.image_tokens == 0)
            << c.name << ": " << out;
        EXPECT_EQ(out.find("audio 1 is audio, which the projector does not take; it is left out") != std::string::npos,
                  c.audio_tokens == 0)
            << c.name << ": " << out;
        // In the other order: the same growth; then the same again comes from the cache.
        const generation_outputs swapped = run("Look and listen:", {sound, image});
        ASSERT_EQ(swapped.status, 1) << c.name;
        EXPECT_EQ(swapped.prompt_tokens, both.prompt_tokens) << c.name;
        run("Look and listen:", {sound, image});
        EXPECT_EQ(e->get_last_processed_count(), 1) << c.name;
    }
}
