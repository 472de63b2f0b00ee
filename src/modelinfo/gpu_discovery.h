// Finding GPUs through the vendors' command-line query tools (nvidia-smi,
// rocminfo and rocm-smi, vulkaninfo, clinfo) and choosing a backend from what
// was found. Results go to the tables of gpu_tables.h.
#pragma once

#include <string>
#include <vector>

#include "settings/settings.h"

// Time limit of each query tool, in seconds.
extern double gpu_tool_timeout_s;

// Runs the queries whose flag is set, in the order CUDA/ROCm, Vulkan, OpenCL.
void fetch_gpu_properties(bool testCL, bool testCU, bool testVK);

// The single queries.
void query_cuda_devices();
void query_vulkan_devices();
void query_opencl_devices();

// Asks each RPC worker of a comma-separated "host:port" list for its devices
// with `worker_tool --query HOST:PORT` (one "free total" line per device) and
// sets RpcFreeMemory to the free memory of all of them. A worker that does not
// answer is named on the console and counts nothing.
void query_rpc_devices(const std::string &list, const std::string &worker_tool);

// Runs the CUDA/ROCm and Vulkan queries and, when a suitable GPU and its
// engine library (listed in runopts by label) are present, sets usecublas or
// usevulkan of the settings. Prints the choice, or that none was made.
void auto_set_backend_cli(Settings &settings, const std::vector<std::string> &runopts);
