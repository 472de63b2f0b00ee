// Allocator settings and trimming that give request memory back (see memory_return.h).
#include "server/memory_return.h"

#include <malloc.h>

static constexpr int mapped_block_bytes = 256 << 10;
static constexpr int arena_count = 4;
static constexpr size_t large_request_bytes = 1u << 20;

void memory_return_setup() {
    mallopt(M_MMAP_THRESHOLD, mapped_block_bytes); // fixed: no longer raised by freed blocks
    mallopt(M_ARENA_MAX, arena_count);
}

void memory_return_after_request(size_t request_bytes) {
    if (request_bytes >= large_request_bytes) malloc_trim(0);
}
