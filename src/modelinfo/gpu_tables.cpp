/*
 * Holds the process-wide device tables and memory figures as globals that other code fills
 * directly; the two functions here raise one figure atomically and clear everything.
 */
#include "modelinfo/gpu_tables.h"

Locked<std::array<std::string, 5>> CUDevicesNames;
Locked<std::array<std::string, 4>> CLDevicesNames;
Locked<std::array<std::string, 4>> VKDevicesNames;
Locked<std::array<int, 4>> VKIsDGPU;
std::atomic<int64_t> MaxMemory{0};
std::atomic<int64_t> MaxFreeMemory{0};
std::atomic<int64_t> RpcFreeMemory{0};

const std::array<std::string, 4> CLDevices = {"1", "2", "3", "4"};
const std::array<std::string, 5> CUDevices = {"1", "2", "3", "4", "All"};

void raise_memory_figure(std::atomic<int64_t> &figure, int64_t value) {
    int64_t cur = figure.load();
    // A failed exchange reloads cur, so the loop ends once another thread has stored a value as
    // large.
    while (value > cur && !figure.compare_exchange_weak(cur, value)) {
    }
}

void reset_gpu_tables() {
    CUDevicesNames.set({});
    CLDevicesNames.set({});
    VKDevicesNames.set({});
    VKIsDGPU.set({});
    MaxMemory = 0;
    MaxFreeMemory = 0;
    RpcFreeMemory = 0;
}
