// Choosing the engine library build, loading it and binding its functions.
#include "engine/library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/console.h"
#include "common/program_paths.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

// Points at the static table inside init_library and is never freed here.
const EngineFunctions *handle = nullptr;
std::string libname;

std::string pick_existant_file(const std::string &ntoption, const std::string &nonntoption) {
    const std::string precompiled = "precompiled_";
#ifdef _WIN32
    const std::string &mine = ntoption, &other = nonntoption;
#else
    const std::string &mine = nonntoption, &other = ntoption;
#endif
    // On Linux the order is "x.so", then "precompiled_x.so", then "x.dll". When none exists the
    // plain platform name is returned, so a later load error names the expected file.
    if (!file_exists(mine) && file_exists(precompiled + mine)) return precompiled + mine;
    if (file_exists(other) && !file_exists(mine)) return other;
    return mine;
}

// Paired by index with lib_labels, and library_files maps the same positions onto its fields; a
// new or moved entry has to change in all three places.
static const char *const lib_bases[] = {"default", "cublas", "hipblas", "vulkan", "clblast", "noavx2",
                                        "vulkan_noavx2", "clblast_noavx2", "clblast_failsafe", "failsafe"};
static const char *const lib_labels[] = {"Use CPU", "Use CuBLAS", "Use hipBLAS (ROCm)", "Use Vulkan", "Use CLBlast",
                                         "Use CPU (Old CPU)", "Use Vulkan (Old CPU)", "Use CLBlast (Old CPU)",
                                         "Use CLBlast (Older CPU)", "Failsafe Mode (Older CPU)"};

std::vector<std::pair<std::string, std::string>> lib_option_pairs() {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < std::size(lib_bases); i++) {
        std::string base = std::string("ombrel_") + lib_bases[i];
        out.emplace_back(pick_existant_file(base + ".dll", base + ".so"), lib_labels[i]);
    }
    return out;
}

LibraryFiles library_files() {
    // Filled by position, so the order here must follow the field order of LibraryFiles.
    auto p = lib_option_pairs();
    return {p[0].first, p[1].first, p[2].first, p[3].first, p[4].first,
            p[5].first, p[6].first, p[7].first, p[8].first, p[9].first};
}

std::vector<std::string> runopts() {
    std::vector<std::string> out;
    for (auto &[file, label] : lib_option_pairs())
        if (file_exists(file)) out.push_back(label);
    return out;
}

std::string choose_library_file() {
    LibraryFiles f = library_files();
#ifdef _WIN32
    const bool clblast_usable = file_exists("clblast.dll");
#else
    const bool clblast_usable = true;
#endif
    // The default build stays chosen whenever the branch taken below finds no file for its option.
    std::string chosen = f.lib_default;
    // Tested first, so with noavx2 set only the noavx2 and failsafe builds, or the default, can be
    // chosen, whatever GPU option is given.
    if (args.noavx2) {
        if (args.useclblast && clblast_usable) {
            if (args.failsafe && file_exists(f.lib_clblast_failsafe)) chosen = f.lib_clblast_failsafe;
            else if (file_exists(f.lib_clblast_noavx2)) chosen = f.lib_clblast_noavx2;
        } else if (args.usevulkan && file_exists(f.lib_vulkan_noavx2)) {
            chosen = f.lib_vulkan_noavx2;
        } else if (args.failsafe && file_exists(f.lib_failsafe)) {
            utfprint("!!! Attempting to use FAILSAFE MODE !!!");
            chosen = f.lib_failsafe;
        } else if (file_exists(f.lib_noavx2)) {
            chosen = f.lib_noavx2;
        }
    } else if (args.usecublas) {
        // The same option serves both builds: cublas wins when both files exist, and hipblas is
        // taken when it is the only one.
        if (file_exists(f.lib_cublas)) chosen = f.lib_cublas;
        else if (file_exists(f.lib_hipblas)) chosen = f.lib_hipblas;
    } else if (args.usevulkan && file_exists(f.lib_vulkan)) {
        chosen = f.lib_vulkan;
    } else if (args.useclblast && file_exists(f.lib_clblast) && clblast_usable) {
        chosen = f.lib_clblast;
    }
    return chosen;
}

void init_library() {
    std::string file = choose_library_file();
    utfprint("Initializing dynamic library: " + file);
    // A path containing a slash makes dlopen open exactly that file instead of searching the
    // system library directories.
    std::string path = (fs::path(getdirpath()) / file).string();
    // A build that cannot be loaded or bound ends the process with the loader's error.
    auto loader_failure = [](const std::string &error) {
        exitcounter = 999;
        errprint(error);
        // _Exit ends the process at once, without running exit handlers or static destructors.
        std::_Exit(1);
    };
    // RTLD_NOW resolves undefined functions during the load, so a broken build fails here and not
    // in the middle of a request. RTLD_LOCAL keeps its symbols from satisfying libraries loaded
    // later.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) loader_failure(dlerror());

    // Static because handle keeps pointing at it after this function returns.
    static EngineFunctions fns;
    auto bind = [&](auto &slot, const char *name, bool required) {
        void *sym = dlsym(lib, name);
        // A missing optional function leaves its slot null, which callers must test before
        // calling, as sd_check_memory does.
        if (!sym && required) loader_failure(path + ": undefined symbol: " + name);
        // dlsym returns an untyped address, so nothing here checks the signature: the lists in the
        // records header must match the library.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
#define BIND(ret, name, params) bind(fns.name, #name, true);
#define BIND_OPTIONAL(ret, name, params) bind(fns.name, #name, false);
    OBX_ENGINE_FUNCTIONS(BIND)
    OBX_ENGINE_OPTIONAL_FUNCTIONS(BIND_OPTIONAL)
#undef BIND
#undef BIND_OPTIONAL
    libname = file;
    // Set last, so a handle that is not null means every required function is bound.
    handle = &fns;
}

void set_backend_fields(int32_t &clblast_info, int32_t &cublas_info, const char *&vulkan_info,
                        const char *&executable_path, bool &quiet, int32_t &debugmode) {
    // The texts handed to the library stay valid for the life of the process.
    static std::string vulkan_text, exe_text;

    clblast_info = 0;
    if (args.useclblast && args.useclblast->size() >= 2)
        clblast_info = 100 + 10 * (*args.useclblast)[0] + (*args.useclblast)[1];
    cublas_info = 0;
    if (args.usecublas && !args.usecublas->empty()) {
        // Numbers the GPUs by their place on the PCI bus; CUDA's default order puts the fastest
        // first, so an index could mean another card.
        setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1);
        const auto &words = *args.usecublas;
        // The lowest listed index wins, whatever the order of the words: "3", "1" selects 1. Other
        // words are passed over.
        for (const char *gpu : {"0", "1", "2", "3"}) {
            if (std::find(words.begin(), words.end(), gpu) == words.end()) continue;
            // Without a split only the chosen GPU is made visible, so it becomes the library's
            // device 0 and cublas_info stays 0. With a split all GPUs must remain visible, so the
            // index is passed instead.
            if (!args.tensor_split || args.tensor_split->empty()) {
                setenv("CUDA_VISIBLE_DEVICES", gpu, 1);
                setenv("HIP_VISIBLE_DEVICES", gpu, 1);
            } else {
                cublas_info = gpu[0] - '0';
            }
            break;
        }
    }
    // The text is static, so a second load would otherwise append to the first one's digits.
    // Devices 0 and 1 give "01".
    vulkan_text.clear();
    if (args.usevulkan)
        for (int d : *args.usevulkan) vulkan_text += std::to_string(d);
    // Taken only after the text is complete, since appending can move the buffer.
    vulkan_info = vulkan_text.c_str();
    quiet = args.quiet;
    debugmode = args.debugmode;
    exe_text = getdirpath() + "/";
    executable_path = exe_text.c_str();
}

bool abort_engine() { return handle && handle->abort_generate ? handle->abort_generate() : false; }
