// Each function below is the one call site of a subsystem piece.
#include "launch/subsystems.h"

#include <cstdlib>
#include <thread>

#include "common/console.h"
#include "common/program_paths.h"
#include "common/utf8.h"
#include "launch/process.h"
#include "modelinfo/fitting.h"
#include "modelinfo/gguf_reader.h"
#include "modelinfo/gpu_discovery.h"
#include "modelinfo/gpu_tables.h"
#include "server/info.h"
#include "server/listener.h"
#include "settings/admin.h"
#include "translate/adapters.h"
#include "translate/dialects.h"
#include "engine/library.h"
#include "launcher/launcher.h"
#include "common/global_memory.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "services/download.h"
#include "services/horde.h"
#include "services/tunnel.h"
#include "services/unpack.h"
#include "services/websearch.h"

// The search proxy answers the web search route from the first request on.
static const bool websearch_installed = [] {
    set_websearch_function(websearch);
    return true;
}();

void call_delete_stale_unpack_dirs() { delete_stale_extract_dirs(); }

void call_unpack_to_dir(const std::string &destpath) { unpack_to_dir(destpath); }

void call_analyze_gguf(const std::string &filename) {
    std::thread t = analyze_gguf_model_wrapper(filename);
    if (t.joinable()) t.join();
}

std::optional<std::string> call_download_model_from_url(const std::string &url,
                                                        const std::vector<std::string> &permitted_types,
                                                        long long min_file_size) {
    return download_model_from_url(url, permitted_types, min_file_size);
}

std::string call_sanitize_string(const std::string &s) { return sanitize_string(s); }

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

void call_show_msgbox(const std::string &title, const std::string &message) { show_gui_msgbox(title, message); }

void call_start_tunnel(bool has_image_model) { setuptunnel(global_memory, has_image_model); }

// Engine processes of admin mode report errors on the console, never in the
// launcher's boxes, so they always run without the launcher flag.
static void admin_engine_body(const Settings &record, GlobalMemory *memory) {
    set_fatal_message_box(nullptr);
    obx_main_process(record, memory, false);
}

void call_admin_supervisor(const Settings &default_args) { run_admin_supervisor(default_args, admin_engine_body); }

void call_auto_set_backend_cli() { auto_set_backend_cli(args, runopts()); }
long long call_max_memory() { return MaxMemory.load(); }
long long call_rpc_memory() {
    query_rpc_devices(args.rpc.value_or(""), getdirpath() + "/obx-rpc-worker");
    return RpcFreeMemory.load();
}
void call_fetch_gpu_properties(bool testCL, bool testCU, bool testVK) { fetch_gpu_properties(testCL, testCU, testVK); }
int call_fit_gpu_layers() {
    extract_modelfile_params(args.model_param.value_or(""), args.sdmodel, args.whispermodel, args.mmproj,
                             args.draftmodel, args.ttsgpu ? args.ttsmodel : "");
    return autoset_gpu_layers(args.contextsize, args.sdquant, args.blasbatchsize);
}

void call_load_chat_adapter() { load_chat_adapter(json(args.chatcompletionsadapter)); }
bool call_have_autoguess_list() { return chatcompl_adapter_list.get().is_array(); }
void call_autoguess_adapter(const std::string &chat_template) { autoguess_chat_adapter(chat_template); }
std::string call_model_chat_template() { return model_chat_template(); }

json call_transform_genparams(json genparams, Dialect dialect) { return transform_genparams(genparams, dialect); }

void call_launch_webbrowser(const std::string &url, const std::string &failedmsg) { LaunchWebbrowser(url, failedmsg); }

void call_start_horde_worker() { start_horde_worker(); }

void call_run_server(const std::string &host, int port) { RunServerMultiThreaded(host, port); }
