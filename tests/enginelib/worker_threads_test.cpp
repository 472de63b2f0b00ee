// The rule that sets the worker threads of every engine's graphs.
#include <gtest/gtest.h>

#include "common/worker_threads.h"

TEST(WorkerThreads, NarrowModelsRunOnOneThreadWideOnesKeepTheCountAskedFor) {
    struct Case {
        int requested;
        int64_t width;
        int expect;
    } cases[] = {
        {2, 64, 1},    // the tiny text fixture, 2 asked for
        {8, 32, 1},    // the tiny diffusion UNet
        {4, 255, 1},   // just narrower than the limit
        {4, 256, 4},   // at the limit: a model of real size
        {2, 768, 2},   // the bench text model keeps its threads
        {16, 4096, 16},
        {1, 4096, 1},
        {0, 768, 1},   // a count below one still runs on one thread
        {-3, 64, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(graph_threads(c.requested, c.width), c.expect) << c.requested << " asked, width " << c.width;
}
