// Text-to-speech real-time factor on the fixture models; prints its figures
// and returns a process exit code.
#pragma once

int tts_bench(int threads, int rounds);
