// The launch sequence's calls that need something arranged around the
// subsystem they reach (see subsystems.h), the search proxy's place in the
// web search route, and the merges table fetch's place in the image load.
#include "launch/subsystems.h"

#include <thread>

#include "common/console.h"
#include "common/program_paths.h"
#include "launch/process.h"
#include "modelinfo/fitting.h"
#include "modelinfo/gguf_reader.h"
#include "modelinfo/gpu_discovery.h"
#include "modelinfo/gpu_tables.h"
#include "settings/admin.h"
#include "engine/image.h"
#include "engine/library.h"
#include "launcher/launcher.h"
#include "common/global_memory.h"
#include "server/routes.h"
#include "services/clip_merges.h"
#include "services/websearch.h"

// The search proxy answers the web search route from the first request on.
static const bool websearch_installed = [] {
    set_websearch_function(websearch);
    return true;
}();

// An image checkpoint without a CLIP merges table fetches CLIP's published one.
static const bool clip_merges_fetch_installed = [] {
    set_clip_merges_fetch(fetch_clip_merges);
    return true;
}();

void call_analyze_gguf(const std::string &filename) {
    std::thread t = analyze_gguf_model_wrapper(filename);
    if (t.joinable()) t.join();
}

// The launcher fills the settings record (or ends the program). From its start
// on, fatal errors are also shown in a message box.
bool call_run_launcher(std::string &reason, void (*open_settings_file)()) {
    using_gui_launcher = true;
    set_fatal_message_box(show_gui_msgbox);
    LauncherHooks hooks;
    hooks.open_settings_file = open_settings_file;
    try {
        show_gui(hooks);
        return true;
    } catch (const std::exception &e) {
        reason = e.what();
        return false;
    }
}

// Engine processes of admin mode report errors on the console, never in the
// launcher's boxes, so they always run without the launcher flag.
static void admin_engine_body(const Settings &record, GlobalMemory *memory) {
    set_fatal_message_box(nullptr);
    obx_main_process(record, memory, false);
}

void call_admin_supervisor(const Settings &default_args) { run_admin_supervisor(default_args, admin_engine_body); }

void call_auto_set_backend_cli() { auto_set_backend_cli(args, runopts()); }
long long call_rpc_memory() {
    query_rpc_devices(args.rpc.value_or(""), getdirpath() + "/obx-rpc-worker");
    return RpcFreeMemory.load();
}
int call_fit_gpu_layers() {
    extract_modelfile_params(args.model_param.value_or(""), args.sdmodel, args.whispermodel, args.mmproj,
                             args.draftmodel, args.ttsgpu ? args.ttsmodel : "");
    return autoset_gpu_layers(args.contextsize, args.sdquant, args.blasbatchsize);
}

