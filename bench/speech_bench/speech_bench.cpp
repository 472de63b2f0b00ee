// speech_bench [--threads N] [--rounds N] [--whisper-model FILE] [--audio FILE] [--only tts|transcription]
//
// Speech figures, each from a function of its own: the text-to-speech
// real-time factor (tts_bench.cpp, on --threads) and transcription through
// the route against whisper_full (transcription_bench.cpp, on the threads
// the engine chooses).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transcription_bench.h"
#include "tts_bench.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is measured
    int threads = 1, rounds = 3;
    std::string whisper_model, audio, only;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc) threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--whisper-model") && i + 1 < argc) whisper_model = argv[++i];
        else if (!strcmp(argv[i], "--audio") && i + 1 < argc) audio = argv[++i];
        else if (!strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else {
            fprintf(stderr, "usage: speech_bench [--threads N] [--rounds N] [--whisper-model FILE] [--audio FILE] "
                            "[--only tts|transcription]\n");
            return 2;
        }
    }
    int rc = 0;
    if (only.empty() || only == "tts") rc |= tts_bench(threads, rounds);
    if (only.empty() || only == "transcription") rc |= transcription_bench(whisper_model, audio, rounds < 1 ? 1 : rounds);
    return rc;
}
