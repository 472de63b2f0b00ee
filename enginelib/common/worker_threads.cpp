// The worker-thread rule for every engine's graphs (see worker_threads.h).
#include "common/worker_threads.h"

#include <algorithm>

int graph_threads(int requested, int64_t width) {
    if (width < kNarrowModelWidth) return 1;
    return std::max(requested, 1);
}
