// speech_bench [--threads N] [--rounds N]
//
// Speech figures, each from a function of its own: the text-to-speech
// real-time factor (tts_bench.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tts_bench.h"

int main(int argc, char **argv) {
    int threads = 1, rounds = 3;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--threads") && i + 1 < argc) threads = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: speech_bench [--threads N] [--rounds N]\n");
            return 2;
        }
    }
    return tts_bench(threads, rounds);
}
