/*
 * Runs the GPU queries against fake command line tools and checks the shared tables they fill. A
 * test first builds a FakeTools object, which writes shell scripts into a temporary folder, makes
 * that folder the whole PATH and empties the tables; then it calls a query or the automatic
 * backend choice and reads globals such as MaxMemory and CUDevicesNames. PATH, the tables, the
 * tool timeout and exitcounter belong to the whole process, so these tests can't share it with
 * others running at the same time. The last test starts real RPC workers and passes the path of
 * the query tool instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/console.h"
#include "modelinfo/gpu_discovery.h"
#include "modelinfo/gpu_tables.h"
#include "support/test_support.h"

namespace {

// The 64-bit type matters: 8 * GiB is 8589934592, which a 32-bit int can't hold.
constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1073741824;

// An empty args accepts whatever arguments the tool is called with. A non-empty body replaces both
// output and status, but the argument check still runs before it.
struct FakeTool {
    std::string args;   // the argument list the tool insists on, joined with spaces
    std::string output; // what it prints
    int status = 0;
    std::string body;   // shell lines run instead of printing output
    FakeTool() = default;
    FakeTool(std::string a, std::string o, int st = 0) : args(std::move(a)), output(std::move(o)), status(st) {}
};

// A folder of fake query tools that is the whole PATH while the object lives.
// The tools are small shell scripts that check their arguments.
class FakeTools {
  public:
    // Turns each map entry into an executable named after its key, so the code under test finds it
    // by the usual PATH search.
    explicit FakeTools(const std::map<std::string, FakeTool> &tools) {
        const char *old = getenv("PATH");
        // Copied at once, because the setenv call below may invalidate the pointer that getenv
        // returned.
        old_path_ = old ? old : "";
        for (const auto &[name, t] : tools) {
            // The output lives in its own file and is printed with cat, so quotes or backslashes
            // in it need no escaping for the shell.
            std::string data = dir_.file(name + ".out");
            obxtest::write_file(data, t.output);
            std::string script = "#!/bin/sh\n";
            // A wrong argument list ends the script with 97 before it prints anything, so the
            // query gets no data and the test fails on its expected values. The list sits in
            // single quotes and so must not contain one.
            if (!t.args.empty()) script += "[ \"$*\" = '" + t.args + "' ] || exit 97\n";
            // The full path of cat is needed because PATH holds nothing but the fake tools.
            // Commands in a body need full paths for the same reason.
            script += t.body.empty() ? "/bin/cat '" + data + "'\nexit " + std::to_string(t.status) + "\n" : t.body;
            std::string path = dir_.file(name);
            obxtest::write_file(path, script);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        // From here a tool that is not in the map can't be found, so real GPU tools on the test
        // machine don't affect the result.
        setenv("PATH", dir_.path.c_str(), 1);
        reset_gpu_tables();
    }
    // Puts back the PATH seen at construction. Objects that overlap must therefore end in reverse
    // order, as local variables do; the inner one then returns to the outer one's folder. The
    // folder itself, held by dir_, outlives this body.
    ~FakeTools() {
        setenv("PATH", old_path_.c_str(), 1);
        reset_gpu_tables();
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    obxtest::TempDir dir_;
    std::string old_path_;
};

// 12288 MiB is 12884901888 bytes and 11000 MiB is 11534336000, the figures the first case below
// expects.
const FakeTool nvidia_one{"--query-gpu=name,memory.total,memory.free --format=csv,noheader",
                          "NVIDIA GeForce RTX 4070, 12288 MiB, 11000 MiB\n"};
const FakeTool nvidia_two{"--query-gpu=name,memory.total,memory.free --format=csv,noheader",
                          "NVIDIA GeForce RTX 3070, 8192 MiB, 7000 MiB\nNVIDIA GeForce RTX 4090, 24576 MiB, 20000 MiB\n"};
const FakeTool nvidia_small{"--query-gpu=name,memory.total,memory.free --format=csv,noheader",
                            "NVIDIA GeForce GTX 1060 3GB, 3072 MiB, 3000 MiB\n"};
// Prints a message and exits with 6. The message must not end up as a device name; the query has
// to go on to rocminfo.
const FakeTool nvidia_none{"--query-gpu=name,memory.total,memory.free --format=csv,noheader",
                           "No devices were found\n", 6};

// The CPU agent comes first and has a marketing name too, so taking the first name found would
// give the processor. Only the agent with device type GPU may fill a slot.
const FakeTool rocminfo{"", "ROCk module is loaded\n"
                            "*******\nAgent 1\n*******\n"
                            "  Name:                    AMD Ryzen 9 7950X 16-Core Processor\n"
                            "  Marketing Name:          AMD Ryzen 9 7950X 16-Core Processor\n"
                            "  Vendor Name:             CPU\n"
                            "  Device Type:             CPU\n"
                            "*******\nAgent 2\n*******\n"
                            "  Name:                    gfx1100\n"
                            "  Marketing Name:          AMD Radeon RX 7900 XTX\n"
                            "  Vendor Name:             AMD\n"
                            "  Device Type:             GPU\n"};
// The total, 25753026560, is expected as MaxMemory. The used column is not turned into a free
// figure: the test expects 0 there.
const FakeTool rocm_smi{"--showmeminfo vram --csv",
                        "device,VRAM Total Memory (B),VRAM Total Used Memory (B)\ncard0,25753026560,1073741824\n\n"};

const FakeTool vulkan_two{"--summary", "==========\nVULKANINFO\n==========\n\nDevices:\n========\n"
                                       "GPU0:\n"
                                       "\tapiVersion         = 1.3.255\n"
                                       "\tdeviceType         = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n"
                                       "\tdeviceName         = Intel(R) UHD Graphics 770 (ADL-S GT1)\n"
                                       "GPU1:\n"
                                       "\tapiVersion         = 1.3.255\n"
                                       "\tdeviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n"
                                       "\tdeviceName         = NVIDIA GeForce RTX 4090\n"};

const std::string vram_warning = "Unable to detect VRAM, please set layers manually.\n";

// GoogleTest allows one stdout capture at a time, so f must not start its own.
std::string capture(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

} // namespace

// With two GPUs the smaller figure of each column counts: 8192 of 8192 and 24576 MiB in total,
// 7000 of 7000 and 20000 MiB free. An NVIDIA name without usable memory still ends the search: in
// the Tesla T4 case the ROCm tools would answer, yet neither their name nor their memory is taken,
// and the warning is printed.
TEST(GpuDiscovery, CudaAndRocmQueries) {
    struct Case {
        const char *name;
        std::map<std::string, FakeTool> tools;
        // Slots left out of the braces are empty strings, so the comparison also proves that no
        // extra device was stored.
        std::array<std::string, 5> names;
        int64_t total, free;
        std::string printed;
    } cases[] = {
        {"one NVIDIA GPU", {{"nvidia-smi", nvidia_one}}, {"NVIDIA GeForce RTX 4070"}, 12884901888, 11534336000, ""},
        {"two NVIDIA GPUs keep the smallest", {{"nvidia-smi", nvidia_two}},
         {"NVIDIA GeForce RTX 3070", "NVIDIA GeForce RTX 4090"}, 8 * GiB, 7000 * MiB, ""},
        {"rocminfo and rocm-smi", {{"nvidia-smi", nvidia_none}, {"rocminfo", rocminfo}, {"rocm-smi", rocm_smi}},
         {"AMD Radeon RX 7900 XTX"}, 25753026560, 0, ""},
        {"rocminfo without rocm-smi", {{"rocminfo", rocminfo}}, {"AMD Radeon RX 7900 XTX"}, 0, 0, vram_warning},
        {"no vendor tools", {}, {}, 0, 0, vram_warning},
        {"NVIDIA line without memory fields",
         {{"nvidia-smi", {nvidia_one.args, "Tesla T4\n"}}, {"rocminfo", rocminfo}, {"rocm-smi", rocm_smi}},
         {"Tesla T4"}, 0, 0, vram_warning},
        {"memory figure that is not a number",
         {{"nvidia-smi", {nvidia_one.args, "NVIDIA A, [N/A], [N/A]\n"}}}, {"NVIDIA A"}, 0, 0, vram_warning},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since its constructor resets the tables; otherwise a large
        // figure from one case would hide a smaller one in the next.
        FakeTools tools(c.tools);
        std::string out = capture([] { fetch_gpu_properties(false, true, false); });
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(CUDevicesNames.get(), c.names);
        EXPECT_EQ(MaxMemory.load(), c.total);
        EXPECT_EQ(MaxFreeMemory.load(), c.free);
    }
}

// Memory figures only grow and names are replaced slot by slot across queries.
TEST(GpuDiscovery, TablesOnlyGrow) {
    FakeTools big({{"nvidia-smi", nvidia_two}});
    capture([] { query_cuda_devices(); });
    {
        // Building this object empties the tables, so the state after the first query has to be
        // written back by hand before the second one runs.
        FakeTools small({{"nvidia-smi", nvidia_small}});
        MaxMemory = 8 * GiB; // as left by the first detection
        MaxFreeMemory = 7000 * MiB;
        CUDevicesNames.set({"NVIDIA GeForce RTX 3070", "NVIDIA GeForce RTX 4090"});
        capture([] { query_cuda_devices(); });
        // The small GPU reports 3072 MiB in total and 3000 MiB free, both below the stored
        // figures, so these stay. Within one query the smallest GPU counts, but across queries the
        // larger figure wins.
        EXPECT_EQ(MaxMemory.load(), 8 * GiB);
        EXPECT_EQ(MaxFreeMemory.load(), 7000 * MiB);
        // One reported name replaces slot 0 only; slot 1 keeps the name from before.
        EXPECT_EQ(CUDevicesNames.get(),
                  (std::array<std::string, 5>{"NVIDIA GeForce GTX 1060 3GB", "NVIDIA GeForce RTX 4090"}));
    }
}

TEST(GpuDiscovery, VulkanQuery) {
    FakeTools tools({{"vulkaninfo", vulkan_two}});
    fetch_gpu_properties(false, false, true);
    EXPECT_EQ(VKDevicesNames.get(),
              (std::array<std::string, 4>{"Intel(R) UHD Graphics 770 (ADL-S GT1)", "NVIDIA GeForce RTX 4090"}));
    // The marks follow the order of the names: 0 for the integrated GPU, 1 for the discrete one, 0
    // for unused slots.
    EXPECT_EQ(VKIsDGPU.get(), (std::array<int, 4>{0, 1, 0, 0}));
    EXPECT_EQ(MaxMemory.load(), 0);

    // Two names but one type: the names are taken, the marks stay as they were.
    FakeTools mismatched({{"vulkaninfo",
                           {"--summary", "\tdeviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n\tdeviceName = GPU A\n"
                                         "\tdeviceName = GPU B\n"}}});
    // The constructor above has just reset the marks, so they get a recognisable value here.
    // Taking the single type would give 1 in slot 0, and clearing would lose the 1 in slot 1.
    VKIsDGPU.set({0, 1, 0, 0});
    query_vulkan_devices();
    EXPECT_EQ(VKDevicesNames.get(), (std::array<std::string, 4>{"GPU A", "GPU B"}));
    EXPECT_EQ(VKIsDGPU.get(), (std::array<int, 4>{0, 1, 0, 0}));
}

TEST(GpuDiscovery, OpenclQuery) {
    // Memory sizes appear both as numbers and as a string, and both forms have to be read.
    const std::string two_platforms = R"({"platforms": [{"CL_PLATFORM_NAME": "NVIDIA CUDA"}, {"CL_PLATFORM_NAME": "Clover"}],
        "devices": [
          {"online": [{"CL_DEVICE_NAME": "GPU A", "CL_DEVICE_GLOBAL_MEM_SIZE": 12884901888},
                      {"CL_DEVICE_NAME": "GPU B", "CL_DEVICE_GLOBAL_MEM_SIZE": "8589934592"}]},
          {"online": [{"CL_DEVICE_NAME": "iGPU", "CL_DEVICE_GLOBAL_MEM_SIZE": 17179869184}]},
          {"online": [{"CL_DEVICE_NAME": "Accel", "CL_DEVICE_GLOBAL_MEM_SIZE": 34359738368},
                      {"CL_DEVICE_NAME": "no slot", "CL_DEVICE_GLOBAL_MEM_SIZE": 1024}]}]})";
    FakeTools tools({{"clinfo", {"--json", two_platforms}}});
    fetch_gpu_properties(true, false, false);
    // Platform p, device d goes to slot p + 2d; the third platform's first device overwrites slot 2.
    EXPECT_EQ(CLDevicesNames.get(), (std::array<std::string, 4>{"GPU A", "iGPU", "Accel", ""}));
    // The smallest of 12, 8, 16 and 32 GiB, and the one given as a string. The device called "no
    // slot" would go to slot 2 + 2 * 1 = 4, past the last slot 3, so its 1024 bytes must not
    // count.
    EXPECT_EQ(MaxMemory.load(), 8 * GiB);

    // A device without a memory figure ends the query: names so far stay, no figure is taken.
    FakeTools broken({{"clinfo", {"--json", R"({"devices": [{"online": [{"CL_DEVICE_NAME": "X"}]}]})"}}});
    query_opencl_devices();
    EXPECT_EQ(CLDevicesNames.get(), (std::array<std::string, 4>{"X"}));
    EXPECT_EQ(MaxMemory.load(), 0);

    FakeTools not_json({{"clinfo", {"--json", "Number of platforms 0\n"}}});
    query_opencl_devices();
    EXPECT_EQ(CLDevicesNames.get(), (std::array<std::string, 4>{}));
}

// A tool that hangs is killed with what it started, and counts as a failed query.
TEST(GpuDiscovery, HungToolIsKilled) {
    obxtest::TempDir pids;
    FakeTool hang;
    // $! is the process id of the background sleep and $$ that of the script. Both are written
    // before wait blocks, so the test can look for both processes after the kill.
    hang.body = "/bin/sleep 300 &\necho $! > '" + pids.file("child") + "'\necho $$ > '" + pids.file("tool") +
                "'\nwait\n";
    FakeTools tools({{"nvidia-smi", hang}});
    double saved = gpu_tool_timeout_s;
    // Shortened so that the test waits about a second, and put back right after the query because
    // other tests share the value.
    gpu_tool_timeout_s = 1;
    std::string out = capture([] { query_cuda_devices(); });
    gpu_tool_timeout_s = saved;
    EXPECT_EQ(out, vram_warning);
    EXPECT_EQ(MaxMemory.load(), 0);

    pid_t tool = std::stoi(obxtest::read_file(pids.file("tool")));
    pid_t child = std::stoi(obxtest::read_file(pids.file("child")));
    // A killed process can take a moment to disappear, so this polls up to 100 times at 50 ms,
    // about 5 seconds, before the checks decide.
    for (int i = 0; i < 100 && !(obxtest::process_gone(tool) && obxtest::process_gone(child)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(obxtest::process_gone(tool));
    EXPECT_TRUE(obxtest::process_gone(child));
}

// CUDA is tried before Vulkan. It needs a matching build in the run options and enough memory:
// 12288 MiB passes, 3072 MiB does not. Vulkan needs its own build option and a discrete GPU.
TEST(GpuDiscovery, AutoBackendChoice) {
    const FakeTool vulkan_integrated{"--summary", "\tdeviceType = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n"
                                                  "\tdeviceName = Intel(R) UHD Graphics\n"};
    const std::vector<std::string> all = {"Use CPU", "Use CuBLAS", "Use hipBLAS (ROCm)", "Use Vulkan"};
    struct Case {
        const char *name;
        std::map<std::string, FakeTool> tools;
        std::vector<std::string> runopts;
        int exitcount;
        std::string backend; // "cuda", "vulkan" or ""
        std::string printed;
    } cases[] = {
        {"NVIDIA with 12 GiB", {{"nvidia-smi", nvidia_one}, {"vulkaninfo", vulkan_two}}, all, -1, "cuda",
         "Auto Selected CUDA Backend...\n\n"},
        {"AMD through the hipBLAS build",
         {{"rocminfo", rocminfo}, {"rocm-smi", rocm_smi}}, {"Use CPU", "Use hipBLAS (ROCm)"}, -1, "cuda",
         "Auto Selected CUDA Backend...\n\n"},
        {"3 GiB is too little for CUDA; a discrete Vulkan GPU is taken",
         {{"nvidia-smi", nvidia_small}, {"vulkaninfo", vulkan_two}}, all, -1, "vulkan",
         "Auto Selected Vulkan Backend...\n\n"},
        {"no CUDA build", {{"nvidia-smi", nvidia_one}, {"vulkaninfo", vulkan_two}}, {"Use CPU", "Use Vulkan"}, -1,
         "vulkan", "Auto Selected Vulkan Backend...\n\n"},
        {"no Vulkan build", {{"nvidia-smi", nvidia_small}, {"vulkaninfo", vulkan_two}}, {"Use CPU", "Use CuBLAS"}, -1,
         "", "No GPU Backend found...\n\n"},
        {"integrated GPU only", {{"vulkaninfo", vulkan_integrated}}, all, -1, "",
         vram_warning + "No GPU Backend found...\n\n"},
        {"program ending", {{"nvidia-smi", nvidia_one}, {"vulkaninfo", vulkan_two}}, all, 999, "",
         "No GPU Backend found...\n\n"},
    };
    const int saved_exitcounter = exitcounter;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools(c.tools);
        // The value 999 stands for a program that is ending, where no backend may be chosen even
        // though both tools answer.
        exitcounter = c.exitcount;
        Settings s;
        std::string out = capture([&] { auto_set_backend_cli(s, c.runopts); });
        exitcounter = saved_exitcounter;
        EXPECT_EQ(out, c.printed);
        if (c.backend == "cuda") { EXPECT_EQ(s.usecublas, (std::vector<std::string>{"normal", "mmq"})); }
        else EXPECT_FALSE(s.usecublas);
        // Vulkan is chosen by setting an empty list, which differs from leaving the setting unset,
        // as the other branch requires.
        if (c.backend == "vulkan") { EXPECT_EQ(s.usevulkan, std::vector<int>{}); }
        else EXPECT_FALSE(s.usevulkan);
    }
}

// The workers report their memory through obx-rpc-worker --query; --mem caps
// what a worker offers. One that does not answer counts nothing and is named.
TEST(GpuDiscovery, RpcWorkersReportTheirMemory) {
    // No FakeTools object is built here to empty the tables, so the test does it itself.
    reset_gpu_tables();
    obxtest::RpcWorker a({"--mem", "64"}), b({"--mem", "32"});
    const std::string tool = obxtest::bin_dir() + "/obx-rpc-worker";
    query_rpc_devices(a.endpoint() + ", " + b.endpoint(), tool);
    // Worker memory is added up, 64 + 32 = 96 MiB, unlike local GPUs, where the smallest counts.
    EXPECT_EQ(RpcFreeMemory.load(), 96 * MiB);

    const std::string nobody = "127.0.0.1:" + std::to_string(obxtest::free_port());
    testing::internal::CaptureStdout();
    query_rpc_devices(a.endpoint() + "," + nobody, tool);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to ask the RPC worker " + nobody + " for its memory.\n");
    // The second query replaces the sum of the first instead of adding to it, which would give 160
    // MiB.
    EXPECT_EQ(RpcFreeMemory.load(), 64 * MiB);
    reset_gpu_tables();
}
