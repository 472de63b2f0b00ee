// libFuzzer target: the speech engine's reading of request text. Whatever the
// bytes, the result is segments of 1 to kSpeechSegmentWords words, each word
// made of the letters a to z only, at most kSpeechMaxWords in all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "speech/speech_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t total = 0;
    for (const auto &seg : speech_segments(text)) {
        if (seg.empty() || seg.size() > kSpeechSegmentWords) abort();
        for (const auto &w : seg) {
            if (w.empty()) abort();
            for (char c : w)
                if (c < 'a' || c > 'z') abort();
        }
        total += seg.size();
    }
    if (total > kSpeechMaxWords) abort();
    return 0;
}
