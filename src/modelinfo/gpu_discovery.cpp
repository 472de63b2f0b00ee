/*
 * Finds GPUs by running vendor command-line tools and parsing their output into the shared device
 * name tables and memory figures. Each query stands alone and treats a missing or failing tool as
 * a normal outcome. Several devices are reduced to the smallest memory figure, while RPC workers
 * are added up separately. fetch_gpu_properties runs the chosen local queries, and
 * auto_set_backend_cli runs two of them before it reads the tables to pick a backend.
 */
#include "modelinfo/gpu_discovery.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/console.h"
#include "common/json.h"
#include "common/subprocess.h"
#include "common/utf8.h"
#include "modelinfo/gpu_tables.h"

// Applies to each tool run separately, so a query that tries several tools in turn can wait this
// long for each.
double gpu_tool_timeout_s = 10.0;

namespace {

// The tool's standard output, or none when it could not run, failed or hung.
std::optional<std::string> run_tool(const std::vector<std::string> &argv) {
    SubprocessOptions opts;
    opts.timeout_s = gpu_tool_timeout_s;
    SubprocessResult r = run_subprocess(argv, opts);
    if (!r.ok()) return std::nullopt;
    return utf8_drop_invalid(r.out);
}

// Returns at least one item, even for empty text, so callers may use [0] unchecked. Empty fields
// are kept: "a,,b" gives three items.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines = split(text, '\n');
    for (auto &l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    // Text ending in a newline splits into one extra empty item, which is removed; blank lines
    // elsewhere stay for the callers to skip.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool blank(const std::string &s) { return str_strip(s).empty(); }

// A whole number as a query tool writes it (surrounding white space and a sign allowed).
std::optional<int64_t> parse_int(const std::string &text) {
    std::string t = str_strip(text);
    const char *b = t.data(), *e = t.data() + t.size();
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
    if (b != e && *b == '+') b++;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(b, e, v);
    // The whole text must be consumed, so "8192 MiB" is refused, as are an empty string and a
    // number beyond int64_t.
    if (b == e || ec != std::errc() || ptr != e) return std::nullopt;
    return v;
}

void keep_smallest(std::optional<int64_t> &lowest, int64_t v) {
    if (!lowest || v < *lowest) lowest = v;
}

} // namespace

// Tries nvidia-smi first and the ROCm tools only if that gave no names. Names, totals and frees
// are parallel lists by device, and amd records the unit: nvidia-smi figures are in MiB, rocm-smi
// figures in bytes. Names survive a memory failure, so a device can be listed although its memory
// is unknown.
void query_cuda_devices() {
    std::vector<std::string> names, totals, frees;
    bool failed = false, amd = false;

    if (auto out = run_tool({"nvidia-smi", "--query-gpu=name,memory.total,memory.free", "--format=csv,noheader"})) {
        std::vector<std::string> lines;
        for (const auto &l : lines_of(*out))
            if (!blank(l)) lines.push_back(l);
        // Names are collected in a pass of their own, so a line without memory fields costs the
        // figures but not the names.
        for (const auto &l : lines) names.push_back(str_strip(split(l, ',')[0]));
        for (const auto &l : lines) {
            std::vector<std::string> f = split(l, ',');
            if (f.size() < 3) {
                totals.clear();
                frees.clear();
                failed = true;
                break;
            }
            // The field carries its unit, as in "24564 MiB"; only the number before the space is
            // kept.
            totals.push_back(split(str_strip(f[1]), ' ')[0]);
            frees.push_back(split(str_strip(f[2]), ' ')[0]);
        }
    } else {
        failed = true;
    }

    if (names.empty()) {
        try {
            auto info = run_tool({"rocminfo"});
            if (!info) throw std::runtime_error("rocminfo failed");
            // The name is listed before the device type, so it is held back until the type shows a
            // GPU; a CPU entry discards it.
            std::optional<std::string> pending;
            for (const auto &raw : lines_of(*info)) {
                std::string line = str_strip(raw);
                if (line.rfind("Marketing Name:", 0) == 0) {
                    pending = str_strip(line.substr(line.find(':') + 1));
                } else if (line.rfind("Device Type:", 0) == 0) {
                    if (line.find("GPU") == std::string::npos) pending.reset();
                    else if (pending) {
                        names.push_back(*pending);
                        amd = true;
                    }
                }
            }
            if (!names.empty()) {
                auto smi = run_tool({"rocm-smi", "--showmeminfo", "vram", "--csv"});
                if (!smi) throw std::runtime_error("rocm-smi failed");
                if (!smi->empty()) {
                    std::vector<std::string> lines = lines_of(*smi);
                    // Row 0 holds the column headings. The second field of each further row is
                    // taken as the total.
                    for (size_t i = 1; i < lines.size(); i++) {
                        if (blank(lines[i])) continue;
                        std::vector<std::string> f = split(lines[i], ',');
                        if (f.size() < 2) throw std::runtime_error("rocm-smi line without memory field");
                        totals.push_back(str_strip(f[1]));
                    }
                    // Clears the failure left by nvidia-smi, which is expected to be absent on an
                    // AMD system.
                    if (!totals.empty()) failed = false;
                }
            }
        } catch (const std::exception &) {
            totals.clear();
            frees.clear();
            failed = true;
        }
    }

    CUDevicesNames.with([&](auto &t) {
        // Fills at most four entries and leaves the others as they were, so a shorter result does
        // not erase earlier names.
        for (size_t i = 0; i < 4 && i < names.size(); i++) t[i] = names[i];
        return 0;
    });

    std::optional<int64_t> lowest_total, lowest_free;
    const int64_t mib = 1048576;
    auto figure = [&](const std::string &text, bool in_mib) {
        std::optional<int64_t> v = parse_int(text);
        if (!v) throw std::invalid_argument("not a whole number");
        if (in_mib) {
            // Tested before the multiplication, because signed overflow is undefined.
            if (*v > std::numeric_limits<int64_t>::max() / mib || *v < std::numeric_limits<int64_t>::min() / mib)
                throw std::out_of_range("memory figure too large");
            return *v * mib;
        }
        return *v;
    };
    try {
        for (size_t i = 0; i < 4 && i < names.size(); i++) {
            // The smallest device decides: totals of 24564 and 8192 MiB give 8192 * 1048576 =
            // 8589934592 bytes. Free memory is considered for nvidia-smi results only.
            if (i < totals.size()) keep_smallest(lowest_total, figure(totals[i], !amd));
            if (!amd && i < frees.size()) keep_smallest(lowest_free, figure(frees[i], true));
        }
    } catch (const std::exception &) {
        // One unreadable figure discards those already gathered, as a minimum over only some of
        // the devices could be too high.
        lowest_total.reset();
        lowest_free.reset();
        failed = true;
    }

    if (failed) utfprint("Unable to detect VRAM, please set layers manually.");
    raise_memory_figure(MaxMemory, lowest_total.value_or(0));
    raise_memory_figure(MaxFreeMemory, lowest_free.value_or(0));
}

void query_vulkan_devices() {
    auto out = run_tool({"vulkaninfo", "--summary"});
    if (!out) return;
    std::vector<std::string> names, types;
    for (const auto &line : lines_of(*out)) {
        bool is_name = line.find("deviceName") != std::string::npos;
        bool is_type = line.find("deviceType") != std::string::npos;
        if (!is_name && !is_type) continue;
        std::vector<std::string> parts = split(line, '=');
        if (parts.size() < 2) return; // not the summary layout: leave the tables alone
        (is_name ? names : types).push_back(str_strip(parts[1]));
    }
    VKDevicesNames.with([&](auto &t) {
        for (size_t i = 0; i < t.size() && i < names.size(); i++) t[i] = names[i];
        return 0;
    });
    // Names and types are matched by position, so the flags are written only if both lists have
    // the same length.
    if (types.size() == names.size()) {
        VKIsDGPU.with([&](auto &t) {
            for (size_t i = 0; i < t.size() && i < types.size(); i++)
                t[i] = types[i] == "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU" ? 1 : 0;
            return 0;
        });
    }
}

// Reads the clinfo JSON and stores names as it goes, but raises MaxMemory only after the whole
// document has been walked. An unexpected layout or an unreadable size therefore leaves the memory
// figure alone.
void query_opencl_devices() {
    // On Windows a listing tool beside the program would be the second
    // attempt; other systems have only clinfo.
    auto out = run_tool({"clinfo", "--json"});
    json doc;
    if (!out || !json_try_parse(*out, doc)) return;
    try {
        std::optional<int64_t> lowest;
        const json &platforms = doc.at("devices");
        if (!platforms.is_array()) return;
        for (size_t p = 0; p < platforms.size(); p++) {
            const json &online = platforms[p].at("online");
            if (!online.is_array()) return;
            for (size_t d = 0; d < online.size(); d++) {
                // Interleaves two platforms: platform 0 fills slots 0 and 2 with its first two
                // devices, platform 1 fills slots 1 and 3.
                size_t slot = p + 2 * d;
                // Devices beyond the table are passed over entirely, so their memory does not
                // lower the minimum either.
                if (slot >= CLDevices.size()) continue;
                const json &dev = online[d];
                std::string name = dev.at("CL_DEVICE_NAME").get<std::string>();
                CLDevicesNames.with([&](auto &t) {
                    t[slot] = name;
                    return 0;
                });
                const json &mem = dev.at("CL_DEVICE_GLOBAL_MEM_SIZE");
                std::optional<int64_t> bytes;
                if (mem.is_number_integer()) bytes = mem.get<int64_t>();
                else if (mem.is_number_float()) {
                    double v = mem.get<double>();
                    // The limit lies below the int64_t maximum of about 9.22e18, which keeps the
                    // cast defined; NaN and fractions fail the tests.
                    if (std::fabs(v) < 9e18 && std::trunc(v) == v) bytes = (int64_t)v;
                }
                else if (mem.is_string()) bytes = parse_int(mem.get<std::string>());
                if (!bytes) return;
                keep_smallest(lowest, *bytes);
            }
        }
        raise_memory_figure(MaxMemory, lowest.value_or(0));
    } catch (const std::exception &) {
        // names written before the failure stay
    }
}

// Asks each listed worker in turn and adds up the free bytes reported. A worker counts in full or
// not at all: one malformed or negative line drops its partial sum and prints a message, while the
// other workers still count. Empty items in the list, such as from a trailing comma, are ignored.
void query_rpc_devices(const std::string &list, const std::string &worker_tool) {
    int64_t sum = 0;
    for (const std::string &item : split(list, ',')) {
        const std::string endpoint = str_strip(item);
        if (endpoint.empty()) continue;
        std::optional<std::string> out = run_tool({worker_tool, "--query", endpoint});
        int64_t free_here = 0;
        bool ok = out.has_value();
        for (const std::string &line : ok ? lines_of(*out) : std::vector<std::string>{}) {
            std::vector<std::string> f = split(str_strip(line), ' ');
            // A line must be exactly two fields separated by one space, with the number first; a
            // double space makes three fields and is refused.
            std::optional<int64_t> v = f.size() == 2 ? parse_int(f[0]) : std::nullopt;
            if (!v || *v < 0) ok = false;
            else free_here += *v;
        }
        if (!ok) utfprint("Unable to ask the RPC worker " + endpoint + " for its memory.");
        else sum += free_here;
    }
    // Assigned rather than raised, so a new query replaces the old sum and an empty list resets it
    // to 0.
    RpcFreeMemory = sum;
}

void fetch_gpu_properties(bool testCL, bool testCU, bool testVK) {
    if (testCU) query_cuda_devices();
    if (testVK) query_vulkan_devices();
    if (testCL) query_opencl_devices();
}

// Prefers CUDA or ROCm over Vulkan, and picks only a backend whose label is in runopts. The OpenCL
// query is not run, so OpenCL devices play no part in the choice.
void auto_set_backend_cli(Settings &settings, const std::vector<std::string> &runopts) {
    fetch_gpu_properties(false, true, true);
    auto offered = [&](const char *label) { return std::find(runopts.begin(), runopts.end(), label) != runopts.end(); };
    auto cu = CUDevicesNames.get();
    auto dgpu = VKIsDGPU.get();
    // Needed for the hipBLAS case below, which unlike CuBLAS does not itself require a name in the
    // first slot.
    bool any_cu = std::any_of(cu.begin(), cu.end(), [](const std::string &n) { return !n.empty(); });
    bool any_dgpu = std::any_of(dgpu.begin(), dgpu.end(), [](int v) { return v == 1; });

    // The limit is about 3.26 GiB, so an 8192 MiB card qualifies while a 2048 MiB card falls
    // through to the Vulkan test.
    if (exitcounter < 100 && MaxMemory > 3500000000LL &&
        ((offered("Use CuBLAS") && !cu[0].empty()) || offered("Use hipBLAS (ROCm)")) && any_cu) {
        settings.usecublas = std::vector<std::string>{"normal", "mmq"};
        utfprint("Auto Selected CUDA Backend...\n");
    } else if (exitcounter < 100 && any_dgpu && offered("Use Vulkan")) {
        settings.usevulkan = std::vector<int>{};
        utfprint("Auto Selected Vulkan Backend...\n");
    } else {
        utfprint("No GPU Backend found...\n");
    }
}
