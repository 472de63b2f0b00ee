// Choosing, loading and binding the engine library build.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"

// The functions of a bound engine library.
struct EngineFunctions {
#define OBX_ENGINE_POINTER(ret, name, params) ret(*name) params = nullptr;
    OBX_ENGINE_FUNCTIONS(OBX_ENGINE_POINTER)
    OBX_ENGINE_OPTIONAL_FUNCTIONS(OBX_ENGINE_POINTER) // null where the library lacks one
#undef OBX_ENGINE_POINTER
};

// The bound library (null until init_library) and its file name (empty until then).
extern const EngineFunctions *handle;
extern std::string libname;

// The library file for this platform: the plain name, its precompiled_ copy, or
// the other platform's name, whichever the program directory holds.
std::string pick_existant_file(const std::string &ntoption, const std::string &nonntoption);

// The library file names of this system (pick_existant_file applied), in table order.
struct LibraryFiles {
    std::string lib_default, lib_cublas, lib_hipblas, lib_vulkan, lib_clblast, lib_noavx2,
        lib_vulkan_noavx2, lib_clblast_noavx2, lib_clblast_failsafe, lib_failsafe;
};
LibraryFiles library_files();

// (file, run-option label) pairs in table order, and the labels whose file exists.
std::vector<std::pair<std::string, std::string>> lib_option_pairs();
std::vector<std::string> runopts();

// Chooses the build from the settings record, loads it from the program
// directory and binds every function (the optional ones where present); ends the process with the loader's
// error when that fails. Sets handle and libname.
void init_library();

// The build init_library would choose (exposed for tests).
std::string choose_library_file();

// Asks the bound library to stop its running job; false when no library is
// bound or it had nothing to stop.
bool abort_engine();

// Fills the six backend fields of any load record and sets the GPU environment variables.
void set_backend_fields(int32_t &clblast_info, int32_t &cublas_info, const char *&vulkan_info,
                        const char *&executable_path, bool &quiet, int32_t &debugmode);
template <typename T> T set_backend_props(T inputs) {
    set_backend_fields(inputs.clblast_info, inputs.cublas_info, inputs.vulkan_info, inputs.executable_path,
                       inputs.quiet, inputs.debugmode);
    return inputs;
}
