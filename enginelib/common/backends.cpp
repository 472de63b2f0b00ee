// Starting llama.cpp once per process (see backends.h): the backends beside
// this library, and llama.cpp's log callback.
#include "common/backends.h"

#include <dlfcn.h>

#include <mutex>

#include "common/engine_log.h"
#include "common/engine_state.h"
#include "rpc/rpc.h"
#include "ggml-backend.h"
#include "llama.h"

namespace {

void log_cb(ggml_log_level level, const char *text, void *) {
    // An abort makes the running decode fail on purpose: not worth a message.
    const bool error = level == GGML_LOG_LEVEL_ERROR && !stats.abort_requested && !stats.decode_stopping &&
                       !rpc_worker_lost();
    engine_log(error ? LogLevel::llama_error : LogLevel::llama, "%s", text);
}

} // namespace

bool text_set(const char *s) { return s && *s; }

std::string library_dir() {
    Dl_info info{};
    if (dladdr((void *)&library_dir, &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        size_t slash = p.rfind('/');
        if (slash != std::string::npos) return p.substr(0, slash + 1);
    }
    return "./";
}

void init_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(log_cb, nullptr);
        // The prebuilt ggml only searches the executable's folder and the
        // working directory; our libraries sit beside this one.
        ggml_backend_load_all_from_path(library_dir().c_str());
        llama_backend_init();
    });
}
