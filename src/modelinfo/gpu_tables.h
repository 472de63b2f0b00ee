// What GPU discovery has found in this process: device names by launcher slot,
// discrete-GPU marks and the memory figures layer fitting works with. Tables
// start empty and are only filled; memory figures only grow.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/locked.h"

// CUDA or ROCm device names; slots 0 to 3 are written, the fifth stands for "All".
extern Locked<std::array<std::string, 5>> CUDevicesNames;
// OpenCL device names by launcher slot.
extern Locked<std::array<std::string, 4>> CLDevicesNames;
// Vulkan device names in the order the tool lists them, and 1 where that device is a discrete GPU.
extern Locked<std::array<std::string, 4>> VKDevicesNames;
extern Locked<std::array<int, 4>> VKIsDGPU;

// Total memory of the smallest GPU found and free memory of the GPU with the
// least free memory, in bytes; 0 until a figure is found.
extern std::atomic<int64_t> MaxMemory;
extern std::atomic<int64_t> MaxFreeMemory;
// Free memory the RPC workers of the rpc setting report, summed; 0 until asked.
extern std::atomic<int64_t> RpcFreeMemory;

// The launcher's device choices.
extern const std::array<std::string, 4> CLDevices;
extern const std::array<std::string, 5> CUDevices;

// Raises the figure to value when value is larger.
void raise_memory_figure(std::atomic<int64_t> &figure, int64_t value);

// Back to the start state (for tests that run several detections in one process).
void reset_gpu_tables();
