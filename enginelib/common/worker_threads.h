// How many ggml worker threads a model's graphs run on: the one rule every
// engine (text, vision, embeddings, speech, transcription, image) applies to
// the thread count it was given.
#pragma once

#include <cstdint>

// Models narrower than this run every graph on one thread.
constexpr int64_t kNarrowModelWidth = 256;

// The threads for the graphs of a model `width` wide (its hidden size: the
// embedding length of a language model, the audio state of whisper, the base
// channels of a diffusion UNet), from the `requested` count (at least 1).
//
// ggml hands every graph node out to all of a graph's threads and makes them
// meet at a barrier after it, and that barrier spins: a thread that has done
// its share polls until the others have done theirs. A narrow model's nodes
// are a few microseconds of work each, so the meetings cost more than a
// second thread earns even on an idle machine; on a busy one, with fewer free
// cores than threads, the spinning thread burns the time slice the thread it
// waits for needs, and every node can cost a whole slice (jobs that take
// 0.5 s on one thread took a minute on two). So a narrow model (a test
// fixture, a toy) runs on one thread, whose graphs have no barrier at all.
// Models of real size keep the count asked for: their nodes are long enough
// that the waits are small beside them, and the text engine's pools keep
// ggml's default polling between graphs, which its generation speed needs.
int graph_threads(int requested, int64_t width);
