// The speech answer's formats on a made-up tone: each format's content type,
// file name and file shape, decoded back by other programs (sox, opusdec);
// the speed request's clamp and the rate change behind it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "server/speech_formats.h"
#include "support/test_support.h"

namespace {

// Half a second of a 440 Hz tone, as the speech engine makes it: 24 kHz mono.
PcmAudio tone(int rate = 24000, int channels = 1, double seconds = 0.5) {
    PcmAudio a{rate, channels, {}};
    const size_t frames = (size_t)(rate * seconds);
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            a.samples.push_back((int16_t)std::lrint(8000 * std::sin(2 * M_PI * 440 * (double)i / rate) * (c ? -1 : 1)));
    return a;
}

const SpeechFormat &format_named(const std::string &name) {
    const SpeechFormat *f = speech_format_of(json{{"response_format", name}});
    if (!f) throw std::runtime_error("no format " + name);
    return *f;
}

// The file decoded whole by another program (sox, or opusdec for Opus) into
// a WAV, read back; nothing when the decoder refused it.
std::optional<PcmAudio> decode(const std::string &path, const std::string &format, const obxtest::TempDir &d) {
    const std::string out = d.file("decoded.wav");
    std::filesystem::remove(out);
    const auto r = format == "opus" ? obxtest::run({"/usr/bin/opusdec", "--quiet", "--force-wav", path, out})
                                    : obxtest::run({"/usr/bin/sox", "-t", format, path, "-b", "16", out});
    if (r.exit_code != 0) {
        ADD_FAILURE() << format << ": " << r.err << " (decoders: scripts/setup.sh --tests)";
        return std::nullopt;
    }
    return wav_to_pcm(obxtest::read_file(out));
}

} // namespace

TEST(SpeechFormats, EachFormatHasItsTypeNameAndFileShape) {
    struct Case {
        const char *name, *content_type, *file_name;
        std::string magic; // the file's first bytes
        size_t magic_at;   // where they are
    };
    const Case cases[] = {
        {"wav", "audio/wav", "output.wav", "RIFF", 0},
        {"mp3", "audio/mpeg", "output.mp3", "\xff", 0}, // a frame header first (LAME's information frame)
        {"flac", "audio/flac", "output.flac", "fLaC", 0},
        {"opus", "audio/ogg", "output.opus", "OpusHead", 28}, // the first Ogg page holds the Opus header
        {"pcm", "audio/pcm", "output.pcm", "", 0},
    };
    ASSERT_EQ(speech_formats().size(), std::size(cases));
    obxtest::TempDir d;
    for (const bool stereo : {false, true}) {
        const PcmAudio audio = stereo ? tone(44100, 2) : tone();
        for (const Case &c : cases) {
            const std::string name = c.name;
            const SpeechFormat &f = format_named(name);
            EXPECT_STREQ(f.content_type, c.content_type);
            EXPECT_STREQ(f.file_name, c.file_name);
            const std::string bytes = f.encode(audio);
            ASSERT_GT(bytes.size(), c.magic_at + c.magic.size()) << name;
            EXPECT_EQ(bytes.substr(c.magic_at, c.magic.size()), c.magic) << name;
            if (name == "opus") {
                EXPECT_EQ(bytes.substr(0, 4), "OggS");
            }
            if (name == "pcm") {
                EXPECT_EQ(bytes, pcm_to_wav(audio).substr(44));
                continue;
            }
            obxtest::write_file(d.file(c.file_name), bytes);
            const auto back = decode(d.file(c.file_name), name, d);
            if (!back) continue;
            // Length, rate and channels survive. (sox's MP3 decoder does not
            // read LAME's information frame and keeps the encoder's delay and
            // padding, less than two frames of 1152 samples.)
            const size_t slack = name == "mp3" ? 2 * 1152 : 0;
            EXPECT_GE(back->frames(), audio.frames()) << name << (stereo ? " stereo" : "");
            EXPECT_LE(back->frames(), audio.frames() + slack) << name << (stereo ? " stereo" : "");
            EXPECT_EQ(back->rate, audio.rate) << name;
            EXPECT_EQ(back->channels, audio.channels) << name;
        }
    }
    // FLAC is lossless: the samples come back as they went in.
    const PcmAudio audio = tone();
    obxtest::write_file(d.file("t.flac"), format_named("flac").encode(audio));
    ASSERT_EQ(obxtest::run({"/usr/bin/sox", d.file("t.flac"), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L",
                            d.file("t.raw")})
                  .exit_code,
              0);
    EXPECT_EQ(obxtest::read_file(d.file("t.raw")), pcm_to_le16(audio));
}

TEST(SpeechFormats, FormatNames) {
    const std::pair<json, const char *> cases[] = {
        {json::object(), "wav"},          // none named: WAV
        {{{"response_format", nullptr}}, "wav"},
        {{{"response_format", "mp3"}}, "mp3"},
        {{{"response_format", "opus"}}, "opus"},
        {{{"response_format", "pcm"}}, "pcm"},
        {{{"response_format", "aac"}}, nullptr}, // OpenAI has it; this server does not write it
        {{{"response_format", "MP3"}}, nullptr}, // names are lower case
        {{{"response_format", 3}}, nullptr},
    };
    for (const auto &[request, name] : cases) {
        const SpeechFormat *f = speech_format_of(request);
        if (!name) {
            EXPECT_EQ(f, nullptr) << request.dump();
        } else {
            ASSERT_NE(f, nullptr) << request.dump();
            EXPECT_STREQ(f->name, name);
        }
    }
}

TEST(SpeechFormats, SpeedIsClampedAndChangesTheLength) {
    const std::pair<json, double> speeds[] = {
        {json::object(), 1.0},         {{{"speed", 2}}, 2.0},        {{{"speed", 0.5}}, 0.5},
        {{{"speed", 4.0}}, 4.0},       {{{"speed", 10}}, 4.0},       {{{"speed", 0.1}}, 0.25},
        {{{"speed", -3}}, 0.25},       {{{"speed", 0}}, 0.25},       {{{"speed", "1.5"}}, 1.5},
        {{{"speed", "fast"}}, 1.0},    {{{"speed", nullptr}}, 1.0},  {{{"speed", 1e308}}, 4.0},
    };
    for (const auto &[request, want] : speeds) EXPECT_DOUBLE_EQ(speech_speed_of(request), want) << request.dump();

    // A ramp shows where each output sample was taken from.
    PcmAudio ramp{1000, 2, {}};
    for (int i = 0; i < 1000; i++) ramp.samples.insert(ramp.samples.end(), {(int16_t)(i * 10), (int16_t)(-i * 10)});
    const PcmAudio fast = change_speed(ramp, 2);
    ASSERT_EQ(fast.frames(), 500u);
    EXPECT_EQ(fast.rate, 1000); // the rate stays: the samples change
    for (size_t i = 0; i < 500; i++) {
        EXPECT_EQ(fast.samples[2 * i], (int16_t)(i * 20)) << i;
        EXPECT_EQ(fast.samples[2 * i + 1], (int16_t)(-(int)i * 20)) << i; // the channels stay apart
    }
    const PcmAudio slow = change_speed(ramp, 0.25);
    ASSERT_EQ(slow.frames(), 4000u);
    EXPECT_EQ(slow.samples[2 * 2], 5);   // half way from 0 to 10
    EXPECT_EQ(slow.samples[2 * 4], 10);  // on the second sample
    EXPECT_EQ(slow.samples[2 * 6 + 1], -15);
    EXPECT_EQ(slow.samples[2 * 3998], 9990); // the end holds the last sample
    EXPECT_EQ(change_speed(PcmAudio{1000, 1, {}}, 2).frames(), 0u);

    // Through the answer: the speech engine's WAV at speed 2 is half as long;
    // at speed 1 it is passed on unchanged; no audio stays no audio.
    const std::string wav = pcm_to_wav(tone());
    const std::string twice = speech_answer_bytes(wav, format_named("wav"), 2);
    EXPECT_EQ(wav_to_pcm(twice)->frames(), 6000u);
    EXPECT_EQ(speech_answer_bytes(wav, format_named("wav"), 1), wav);
    EXPECT_EQ(speech_answer_bytes(wav, format_named("pcm"), 4).size(), 3000u * 2);
    EXPECT_EQ(speech_answer_bytes("", format_named("mp3"), 1), "");
    EXPECT_THROW(speech_answer_bytes("not a wav file", format_named("mp3"), 1), std::runtime_error);
}
