// Choosing, loading and binding the engine library build.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"

// The functions of a bound engine library.
struct EngineFunctions {
    bool (*load_model)(load_model_inputs);
    generation_outputs (*generate)(generation_inputs);
    const char *(*new_token)(int32_t);
    int32_t (*get_stream_count)();
    int32_t (*get_last_token_count)();
    int32_t (*get_last_seed)();
    int32_t (*get_last_draft_success)();
    int32_t (*get_last_draft_failed)();
    int32_t (*get_total_img_gens)();
    int32_t (*get_total_tts_gens)();
    int32_t (*get_total_transcribe_gens)();
    int32_t (*get_total_gens)();
    int32_t (*get_last_stop_reason)();
    bool (*has_finished)();
    bool (*abort_generate)();
    float (*get_last_eval_time)();
    float (*get_last_process_time)();
    token_count_outputs (*token_count)(const char *, int);
    const char *(*detokenize)(token_count_outputs);
    const char *(*get_pending_output)();
    const char *(*get_chat_template)();
    last_logprobs_outputs (*last_logprobs)();
    bool (*sd_load_model)(sd_load_model_inputs);
    bool (*whisper_load_model)(whisper_load_model_inputs);
    bool (*tts_load_model)(tts_load_model_inputs);
    bool (*embeddings_load_model)(embeddings_load_model_inputs);
    sd_generation_outputs (*sd_generate)(sd_generation_inputs);
    whisper_generation_outputs (*whisper_generate)(whisper_generation_inputs);
    tts_generation_outputs (*tts_generate)(tts_generation_inputs);
    embeddings_generation_outputs (*embeddings_generate)(embeddings_generation_inputs);
};

// The bound library (null until init_library) and its file name (empty until then).
extern const EngineFunctions *handle;
extern std::string libname;

// Remembers how the program was invoked (argv[0]), for getabspath. Tests and
// copied layouts may also point the program directory somewhere else.
void set_program_invocation(const std::string &argv0);
void set_program_directory(const std::string &dir);

// Program directory with links resolved / as invoked; file_exists looks in the first.
std::string getdirpath();
std::string getabspath();
bool file_exists(const std::string &name);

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
// directory and binds every function; ends the process with the loader's
// error when that fails. Sets handle and libname.
void init_library();

// The build init_library would choose (exposed for tests).
std::string choose_library_file();

// Fills the six backend fields of any load record and sets the GPU environment variables.
void set_backend_fields(int32_t &clblast_info, int32_t &cublas_info, const char *&vulkan_info,
                        const char *&executable_path, bool &quiet, int32_t &debugmode);
template <typename T> T set_backend_props(T inputs) {
    set_backend_fields(inputs.clblast_info, inputs.cublas_info, inputs.vulkan_info, inputs.executable_path,
                       inputs.quiet, inputs.debugmode);
    return inputs;
}
