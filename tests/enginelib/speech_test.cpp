// The speech engine: its text reading and its inverse STFT compiled in
// directly, and the whole pipeline through the C interface on the fixture
// models that obx-tinymodel writes (an OuteTTS-shaped speech-token model and a
// WavTokenizer decoder, both with random weights: the words are nonsense, so
// the checks are on the WAV, its length, and what must or must not change it).
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "engine_fixture.h"
#include "speech/speech_audio.h"
#include "speech/speech_text.h"
#include "support/test_support.h"

namespace {

std::string joined(const std::vector<std::vector<std::string>> &segs) {
    std::string out;
    for (auto &seg : segs)
        for (auto &w : seg) out += (out.empty() ? "" : " ") + w;
    return out;
}

} // namespace

TEST(SpeechText, SpokenForms) {
    const std::pair<const char *, const char *> cases[] = {
        {"I have 3 cats.", "i have three cats"},
        {"1,234.5 and 1,23", "one thousand two hundred thirty four point five and one twenty three"},
        {"In 2024 about 1000000 people", "in two thousand twenty four about one million people"},
        {"Mr. Smith & Dr. Who, e.g. them", "mister smith and doctor who for example them"},
        {"50% of $20 is -5", "fifty percent of twenty dollars is minus five"},
        {"the 21st and 3rd time", "the twenty first and third time"},
        {"Caf\xc3\xa9 na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac ok", "cafe naive ok"},
        {"don't-stop_now/then", "dont stop now then"},
        {"007", "seven"},
        {"12345678901234567890", "one two three four five six seven eight nine zero one two three four five six "
                                 "seven eight nine zero"},
        {"?!... \xe2\x80\x94", ""},
    };
    for (auto &[in, want] : cases) EXPECT_EQ(joined(speech_segments(in)), want) << in;
}

TEST(SpeechText, LongTextsAreCutIntoSegmentsAtSentences) {
    // Two short sentences share a segment; a third that would overflow it starts a new one.
    static_assert(kSpeechSegmentWords == 24, "the case below is sized for 24 words");
    std::string twenty(21 * 2, ' ');
    for (size_t i = 0; i < twenty.size(); i += 2) twenty[i] = 'a';
    const auto segs = speech_segments("one two. three four. " + twenty + ".");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].size(), 4u);
    EXPECT_EQ(segs[1].size(), 21u);
    // A sentence longer than a segment is cut.
    std::string many;
    for (int i = 0; i < 60; i++) many += "word ";
    const auto cut = speech_segments(many);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0].size(), kSpeechSegmentWords);
    EXPECT_EQ(cut[2].size(), 60 - 2 * kSpeechSegmentWords);
    // A huge text is read only as far as any request could speak.
    std::string huge;
    for (int i = 0; i < 200000; i++) huge += "the 12 cats. ";
    size_t words = 0;
    for (auto &seg : speech_segments(huge)) words += seg.size();
    EXPECT_EQ(words, kSpeechMaxWords);
}

TEST(SpeechAudio, InverseDftMatchesTheDirectSum) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n : {1280, 64, 7 * 4, 11}) {
        std::vector<std::complex<double>> x((size_t)n);
        for (auto &v : x) v = {u(rng), u(rng)};
        std::vector<std::complex<double>> fast = x;
        inverse_dft(fast);
        double worst = 0;
        for (int t = 0; t < n; t++) {
            std::complex<double> acc = 0;
            for (int k = 0; k < n; k++) acc += x[(size_t)k] * std::polar(1.0, 2 * M_PI * k * t / n);
            worst = std::max(worst, std::abs(acc - fast[(size_t)t]));
        }
        EXPECT_LT(worst, 1e-9) << "n=" << n;
    }
}

TEST(SpeechAudio, OverlapAddUndoesTheForwardTransform) {
    // Spectra made from a known signal by a Hann-windowed forward STFT (direct
    // sums) must give the signal back.
    const int n_fft = 64, hop = 16, pad = (n_fft - hop) / 2, bins = n_fft / 2 + 1, width = 2 * bins, frames = 20;
    auto signal = [](long t) { return 0.4 * std::sin(0.3 * t) + 0.2 * std::cos(0.05 * t + 1.0); };
    std::vector<float> spectra((size_t)frames * width);
    for (int f = 0; f < frames; f++) {
        for (int k = 0; k < bins; k++) {
            std::complex<double> acc = 0;
            for (int t = 0; t < n_fft; t++) {
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * t / n_fft);
                acc += signal((long)f * hop - pad + t) * w * std::polar(1.0, -2 * M_PI * k * t / n_fft);
            }
            spectra[(size_t)f * width + k] = (float)std::log(std::max(std::abs(acc), 1e-30));
            spectra[(size_t)f * width + bins + k] = (float)std::arg(acc);
        }
    }
    const std::vector<float> audio = spectra_to_audio(spectra.data(), frames, width);
    ASSERT_EQ(audio.size(), (size_t)frames * hop);
    double worst = 0;
    for (size_t i = 0; i < audio.size() - (size_t)pad; i++) worst = std::max(worst, std::abs(audio[i] - signal((long)i)));
    EXPECT_LT(worst, 1e-4);
}

namespace {

struct Wav {
    bool ok = false;
    uint32_t rate = 0;
    uint16_t channels = 0, bits = 0;
    std::vector<int16_t> samples;
};

uint32_t le32(const std::string &s, size_t at) {
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

Wav parse_wav(const std::string &w) {
    Wav r;
    if (w.size() < 44 || w.compare(0, 4, "RIFF") || w.compare(8, 8, "WAVEfmt ") || w.compare(36, 4, "data")) return r;
    if (le32(w, 4) != w.size() - 8 || le32(w, 40) != w.size() - 44 || le32(w, 16) != 16) return r;
    r.channels = (uint16_t)((uint8_t)w[22] | (uint8_t)w[23] << 8);
    r.rate = le32(w, 24);
    r.bits = (uint16_t)((uint8_t)w[34] | (uint8_t)w[35] << 8);
    r.samples.resize((w.size() - 44) / 2);
    std::memcpy(r.samples.data(), w.data() + 44, r.samples.size() * 2);
    r.ok = true;
    return r;
}

TEST(SpeechAudio, WavHeaderAndClipping) {
    const Wav w = parse_wav(wav_file({0.0f, 0.5f, -2.0f, 2.0f, NAN}));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 24000u);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.samples, (std::vector<int16_t>{0, 16384, -32767, 32767, 0}));
}

struct Fixtures {
    obxtest::TempDir dir;
    std::string ttc2 = obxtest::tiny_outetts("0.2"), ttc3 = obxtest::tiny_outetts("0.3"),
                cts = obxtest::tiny_wavtokenizer(), text = obxtest::tiny_model();
};

const Fixtures &fixtures() {
    static Fixtures f;
    return f;
}

bool load_pair(const std::string &ttc, const std::string &cts, int maxlen = 4096) {
    tts_load_model_inputs in{};
    in.threads = 1; // a tiny model: more threads only wait on each other
    in.ttc_model_filename = ttc.c_str();
    in.cts_model_filename = cts.c_str();
    in.executable_path = "";
    in.vulkan_info = "";
    in.ttsmaxlen = maxlen;
    in.quiet = true;
    return engine_lib().tts_load_model(in);
}

struct Spoken {
    int status = 0;
    std::string wav; // the decoded file, or the reason
};

Spoken speak(const std::string &text, int speaker, int seed, const std::string &ctext = "",
             const std::string &cdata = "") {
    tts_generation_inputs in{text.c_str(), speaker, seed, ctext.c_str(), cdata.c_str()};
    tts_generation_outputs out = engine_lib().tts_generate(in);
    Spoken s{out.status, out.data ? out.data : ""};
    if (s.status == 1) s.wav = base64_decode(s.wav).value_or("");
    return s;
}

class Speech : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(load_pair(fixtures().ttc2, fixtures().cts)); }
};

} // namespace

TEST_F(Speech, WavOfTheRightShapeThatGrowsWithTheText) {
    const int before = engine_lib().get_total_tts_gens();
    const Spoken a = speak("Hello world.", 1, 42);
    ASSERT_EQ(a.status, 1) << a.wav;
    const Wav w = parse_wav(a.wav);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 24000u);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.bits, 16);
    ASSERT_FALSE(w.samples.empty());
    EXPECT_EQ(w.samples.size() % 320, 0u); // whole decoder frames
    int loud = 0;
    for (int16_t s : w.samples) loud += s != 0;
    EXPECT_GT(loud, (int)w.samples.size() / 2);
    EXPECT_EQ(engine_lib().get_total_tts_gens(), before + 1);

    const Spoken b = speak("Hello world, once upon a time there was a bird in a tree by the river.", 1, 42);
    ASSERT_EQ(b.status, 1);
    EXPECT_GT(parse_wav(b.wav).samples.size(), w.samples.size() * 3);
}

TEST_F(Speech, SeedsDecideTheBytes) {
    const Spoken base = speak("the cat and the dog", 3, 7);
    ASSERT_EQ(base.status, 1);
    EXPECT_EQ(speak("the cat and the dog", 3, 7).wav, base.wav);          // same seeds, same bytes
    EXPECT_NE(speak("the cat and the dog", 4, 7).wav, base.wav);          // another voice
    EXPECT_NE(speak("the cat and the dog", 57311, 7).wav, base.wav);      // a hashed voice
    EXPECT_NE(speak("the cat and the dog", 3, 8).wav, base.wav);          // another audio seed
    EXPECT_NE(speak("the cat and the dog", 3, -1).wav, speak("the cat and the dog", 3, -1).wav); // random each time
}

TEST_F(Speech, CustomSpeakerProfileConditionsTheOutput) {
    const std::string data = "hi<|t_0.50|><|code_start|><|1|><|2|><|3|><|code_end|>\n"
                             "there<|t_0.20|><|code_start|><|40|><|41|><|code_end|>";
    const Spoken a = speak("the sun and the moon", 100, 5, "Hi there.", data);
    ASSERT_EQ(a.status, 1);
    EXPECT_TRUE(parse_wav(a.wav).ok);
    EXPECT_EQ(speak("the sun and the moon", 100, 5, "Hi there.", data).wav, a.wav);
    EXPECT_NE(speak("the sun and the moon", 100, 5, "Hi there.", "hi<|t_0.50|><|code_start|><|9|><|code_end|>").wav,
              a.wav);
    EXPECT_NE(speak("the sun and the moon", 100, 5).wav, a.wav); // seed 100 without a profile is a seeded voice
}

TEST_F(Speech, NothingToSayFails) {
    for (const char *text : {"", "  ...!? ", "\xe6\x97\xa5\xe6\x9c\xac"}) {
        const Spoken s = speak(text, 1, 1);
        EXPECT_EQ(s.status, 0) << text;
        EXPECT_NE(s.wav.find("nothing to speak"), std::string::npos) << s.wav;
    }
}

TEST_F(Speech, AnAbortStopsTheRunningSpeechOnly) {
    EXPECT_FALSE(engine_lib().abort_generate()); // nothing runs: nothing to stop
    const int before = engine_lib().get_total_tts_gens();
    std::string text;
    for (int i = 0; i < 40; i++) text += "Once upon a time there was a bird in a tree by the river. ";
    Spoken stopped;
    std::thread job([&] { stopped = speak(text, 7321, 11); });
    // True as soon as the job runs; it then ends at the code being made.
    EXPECT_TRUE(obxtest::wait_until([] { return engine_lib().abort_generate(); }, 60));
    job.join();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.wav, "stopped on request");
    EXPECT_EQ(engine_lib().get_total_tts_gens(), before);
    // The next one is whole, and the voice the stopped one was making is made again in full.
    EXPECT_FALSE(engine_lib().abort_generate());
    const Spoken next = speak("the cat and the dog", 7321, 7);
    ASSERT_EQ(next.status, 1) << next.wav;
    EXPECT_TRUE(parse_wav(next.wav).ok);
    EXPECT_EQ(speak("the cat and the dog", 7321, 7).wav, next.wav);
    EXPECT_EQ(engine_lib().get_total_tts_gens(), before + 2);
}

TEST(SpeechLoad, LimitsVersionsAndMismatchedPairs) {
    const Fixtures &f = fixtures();
    // The audio-token limit bounds the whole answer.
    ASSERT_TRUE(load_pair(f.ttc2, f.cts, 40));
    const Spoken capped = speak("once upon a time there was a story of the river and the stone house", 2, 3);
    ASSERT_EQ(capped.status, 1);
    EXPECT_LE(parse_wav(capped.wav).samples.size(), 40u * 320u);
    // A version 0.3 model (words separated by <|space|>) speaks too.
    ASSERT_TRUE(load_pair(f.ttc3, f.cts));
    const Spoken v3 = speak("hello world", 1, 1);
    ASSERT_EQ(v3.status, 1) << v3.wav;
    EXPECT_TRUE(parse_wav(v3.wav).ok);
    // Pairs that do not belong together are refused, and the engine then says no model is loaded.
    EXPECT_FALSE(load_pair(f.cts, f.ttc2));   // swapped
    EXPECT_FALSE(load_pair(f.ttc2, f.ttc2));  // a text model as the decoder
    EXPECT_FALSE(load_pair(f.text, f.cts));   // no audio codes in the vocabulary
    EXPECT_FALSE(load_pair(f.ttc2, f.dir.file("missing.gguf")));
    EXPECT_FALSE(load_pair(f.ttc2, ""));
    const Spoken none = speak("hello", 1, 1);
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.wav.find("no speech model"), std::string::npos);
    // Later tests of this process find the usual pair loaded again.
    ASSERT_TRUE(load_pair(f.ttc2, f.cts));
}
