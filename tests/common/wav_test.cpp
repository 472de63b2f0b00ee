// The WAV container: files written here read back by Python's wave module,
// files written by sox (other sample sizes, floating point, the extensible
// header) measured here, and the chunk walk on hand-made headers.
#include <gtest/gtest.h>

#include "common/wav.h"
#include "support/test_support.h"

namespace {

PcmAudio ramp(int rate, int channels, size_t frames) {
    PcmAudio a{rate, channels, {}};
    for (size_t i = 0; i < frames * (size_t)channels; i++) a.samples.push_back((int16_t)((long long)(i * 997 % 65536) - 32768));
    return a;
}

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xff);
    return s;
}

} // namespace

TEST(Wav, WrittenFilesReadBackHereAndInPython) {
    for (auto [rate, channels] : {std::pair{24000, 1}, std::pair{44100, 2}}) {
        const PcmAudio a = ramp(rate, channels, 1234);
        const std::string wav = pcm_to_wav(a);
        ASSERT_EQ(wav.size(), 44 + a.samples.size() * 2);
        EXPECT_EQ(wav.substr(44), pcm_to_le16(a)); // the data chunk is the raw bytes
        const auto back = wav_to_pcm(wav);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->rate, rate);
        EXPECT_EQ(back->channels, channels);
        EXPECT_EQ(back->samples, a.samples);
        EXPECT_DOUBLE_EQ(*wav_seconds(wav), 1234.0 / rate);

        obxtest::TempDir d;
        obxtest::write_file(d.file("a.wav"), wav);
        auto r = obxtest::run({"/usr/bin/python3", "-c",
                               "import sys, wave; w = wave.open(sys.argv[1]); "
                               "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes(), "
                               "w.readframes(w.getnframes()).hex() == sys.argv[2])",
                               d.file("a.wav"), [&] {
                                   std::string hex;
                                   for (unsigned char c : pcm_to_le16(a))
                                       hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
                                   return hex;
                               }()});
        EXPECT_EQ(r.out, std::to_string(rate) + " " + std::to_string(channels) + " 2 1234 True\n") << r.err;
    }
}

TEST(Wav, LengthOfFilesOfOtherSampleKinds) {
    // sox writes 8- and 24-bit integers and 32-bit floats (the last two with
    // the extensible header); only 16-bit integers give samples.
    struct Case {
        std::vector<std::string> encoding;
        bool samples;
    };
    const Case cases[] = {{{"-b", "16", "-e", "signed-integer"}, true},
                          {{"-b", "8", "-e", "unsigned-integer"}, false},
                          {{"-b", "24", "-e", "signed-integer"}, false},
                          {{"-b", "32", "-e", "floating-point"}, false}};
    obxtest::TempDir d;
    for (const Case &c : cases) {
        std::vector<std::string> argv = {"/usr/bin/sox", "-n", "-r", "16000", "-c", "2"};
        argv.insert(argv.end(), c.encoding.begin(), c.encoding.end());
        argv.insert(argv.end(), {d.file("s.wav"), "synth", "1.25", "sine", "440"});
        ASSERT_EQ(obxtest::run(argv).exit_code, 0) << "sox missing: scripts/setup.sh --tests";
        const std::string wav = obxtest::read_file(d.file("s.wav"));
        const auto seconds = wav_seconds(wav);
        ASSERT_TRUE(seconds) << c.encoding[1];
        EXPECT_DOUBLE_EQ(*seconds, 1.25) << c.encoding[1];
        const auto pcm = wav_to_pcm(wav);
        EXPECT_EQ(pcm.has_value(), c.samples) << c.encoding[1];
        if (pcm) {
            EXPECT_EQ(pcm->frames(), 20000u);
        }
    }
}

TEST(Wav, ChunkWalkAndDamagedFiles) {
    const PcmAudio a = ramp(8000, 1, 100);
    const std::string good = pcm_to_wav(a);
    const std::string fmt = good.substr(12, 24), data = good.substr(36);
    // A chunk of odd size between fmt and data is skipped with its pad byte.
    const std::string with_list = "RIFF" + le32(0) + "WAVE" + fmt + "LIST" + le32(3) + "abc" + '\0' + data;
    EXPECT_EQ(wav_to_pcm(with_list)->samples, a.samples);
    // A data chunk longer than the bytes present is read as far as it goes.
    const std::string cut = good.substr(0, 44 + 50 * 2 + 1);
    EXPECT_EQ(wav_to_pcm(cut)->frames(), 50u);
    EXPECT_DOUBLE_EQ(*wav_seconds(cut), 50.0 / 8000);

    const std::pair<const char *, std::string> bad[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + good.substr(4)},
        {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12)},
        {"data before fmt", "RIFF" + le32(0) + "WAVE" + data + fmt},
        {"no data chunk", good.substr(0, 36)},
        {"a header cut inside fmt", good.substr(0, 30)},
        {"zero channels", good.substr(0, 22) + std::string(2, '\0') + good.substr(24)},
        {"zero rate", good.substr(0, 24) + std::string(4, '\0') + good.substr(28)},
        {"a compressed format (A-law)", good.substr(0, 20) + "\x06" + good.substr(21)},
    };
    for (const auto &[what, bytes] : bad) {
        EXPECT_FALSE(wav_to_pcm(bytes)) << what;
        EXPECT_FALSE(wav_seconds(bytes)) << what;
    }
}
