/*
 * Holds the process's own default map and builds another in anonymous shared memory; the caller
 * gets null when mapping fails.
 */
#include "common/global_memory.h"

#include <sys/mman.h>

#include <new>

static GlobalMemory local_memory;
GlobalMemory *global_memory = &local_memory;

GlobalMemory *create_shared_global_memory() {
    void *p = mmap(nullptr, sizeof(GlobalMemory), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return new (p) GlobalMemory();
}
