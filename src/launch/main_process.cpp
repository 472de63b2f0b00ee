// The engine process body: from the installed settings to the server hand-over.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <iostream>
#include <thread>

#include "common/console.h"
#include "common/utf8.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/model_files.h"
#include "engine/textgen.h"
#include "launch/direct_modes.h"
#include "launch/process.h"
#include "launch/startup_files.h"
#include "launch/subsystems.h"
#include "modelinfo/gpu_discovery.h"
#include "modelinfo/gpu_tables.h"
#include "server/listener.h"
#include "server/info.h"
#include "server/media_engines.h"
#include "server/server_state.h"
#include "services/download.h"
#include "services/horde.h"
#include "settings/limits.h"
#include "translate/adapters.h"


static void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The console printer works from its own copies of these three settings, so a change to
// args.debugmode has no effect on output until this runs again. obx_main_process therefore calls
// it a second time when it lowers the level for horde.
void sync_console_levels() {
    console_debugmode = args.debugmode;
    console_foreground = args.foreground;
    console_quiet = args.quiet;
}

// A debugmode of -1 passes the last test as well as 0 does; a level of 1 or more keeps the normal
// output.
bool is_silent_prompt_run(const Settings &s) {
    return s.model_param && !s.model_param->empty() && !s.prompt.empty() && !s.cli && !s.benchmark &&
           s.debugmode < 1;
}

// Web addresses among the model settings are replaced by the downloaded files.
static void download_model_files() {
    const long long minsize = 500000;
    // The setting is overwritten only when the download call returns a path. When it returns
    // nothing the text stays as it was, and an empty setting is skipped before any call.
    auto fetch = [&](std::string &value, const std::vector<std::string> &types) {
        if (value.empty()) return;
        if (auto local = download_model_from_url(value, types, minsize)) value = *local;
    };
    if (args.model_param) fetch(*args.model_param, {".gguf", ".bin", ".ggml"});
    for (size_t i = 1; i < args.model.size(); i++) { // further split parts: fetched only
        // Works on a copy, so args.model keeps the text it was given; the text model is loaded
        // through model_param alone.
        std::string part = args.model[i];
        fetch(part, {".gguf", ".bin", ".ggml"});
    }
    // The loop holds pointers so that fetch writes the new path back into the settings record
    // itself.
    for (std::string *v : {&args.sdmodel, &args.sdt5xxl, &args.sdclipl, &args.sdclipg, &args.sdvae, &args.sdlora})
        fetch(*v, {".gguf", ".safetensors"});
    fetch(args.mmproj, {".gguf"});
    fetch(args.whispermodel, {".gguf", ".bin"});
    for (std::string *v : {&args.draftmodel, &args.ttsmodel, &args.ttswavtokenizer, &args.embeddingsmodel})
        fetch(*v, {".gguf"});
}

static void raise_priority() {
    utfprint("Setting process to Higher Priority - Use Caution");
    errno = 0;
    int old = getpriority(PRIO_PROCESS, 0);
    // A negative nice value raises the priority and normally needs extra privileges. A refusal is
    // only reported, and the start goes on at the old priority.
    if (setpriority(PRIO_PROCESS, 0, -18) != 0) {
        utfprint(std::string("Error, Could not change process priority: ") + strerror(errno));
        return;
    }
    // Read back from the system, so the message shows the value in force rather than the one asked
    // for.
    int now = getpriority(PRIO_PROCESS, 0);
#ifdef __linux__
    utfprint("High Priority for Linux Set: " + std::to_string(old) + " to " + std::to_string(now));
#else
    utfprint("High Priority for Other OS Set :" + std::to_string(old) + " to " + std::to_string(now));
#endif
}

#ifdef __APPLE__
// A constant instead of conditional blocks lets decide_gpu_layers test the platform in ordinary
// conditions, with its branches compiled on both kinds of system.
static constexpr bool on_macos = true;
#else
static constexpr bool on_macos = false;
#endif

// Settles args.gpulayers before the engine library is bound. 0 is final, -1 asks for an automatic
// count, and a positive count is kept unless the CPU was chosen with no RPC workers and not on
// macOS. For example, -1 with usecpu on Linux and no workers becomes 0.
static void decide_gpu_layers() {
    if (args.gpulayers == 0) return;
    // Without a readable model path the last two branches are both skipped, so a -1 then stays -1.
    const bool model_exists = args.model_param && path_exists(*args.model_param);
    // RPC workers take layers like GPUs, whatever the local backend.
    const bool remote = args.rpc && !str_strip(*args.rpc).empty();
    if (args.usecpu && !on_macos && !remote) {
        // Only an explicit positive count earns the warning; the automatic -1 turns into 0
        // silently.
        if (args.gpulayers > 0)
            utfprint("WARNING: GPU layers is set, but a GPU backend was not selected! GPU will not be used!");
        args.gpulayers = 0;
    } else if (args.gpulayers == -1 && on_macos && model_exists) {
        utfprint("MacOS detected: Auto GPU layers set to maximum");
        // A fixed count is used on this path, so neither the backend choice nor the memory tables
        // are consulted.
        args.gpulayers = 200;
    } else if (model_exists) {
        // The automatic choice has to come before the tests below, which read these same backend
        // flags again.
        if (!args.usecublas && !args.usevulkan && !args.useclblast) {
            utfprint("No GPU or CPU backend was selected. Trying to assign one for you automatically...");
            call_auto_set_backend_cli();
        }
        // Zero means that no memory figure is known yet. When the launcher's discovery has already
        // filled the tables, the slow query is not repeated.
        if (MaxMemory.load() == 0) fetch_gpu_properties(false, true, true);
        if (args.gpulayers == -1) {
            bool gpu_backend = args.usecublas || args.usevulkan || args.useclblast || on_macos;
            // Local GPUs count only when memory was found, the CPU was not chosen and a GPU
            // backend is set. With usecpu this is false, yet the fit still runs if the RPC workers
            // report free memory.
            const bool local = MaxMemory.load() > 0 && !args.usecpu && gpu_backend;
            if (local || (remote && call_rpc_memory() > 0)) {
                int layeramt = call_fit_gpu_layers();
                utfprint("Auto Recommended GPU Layers: " + std::to_string(layeramt));
                args.gpulayers = layeramt;
            } else {
                utfprint("No GPU backend found, or could not automatically determine GPU layers. Please set it "
                         "manually.");
                args.gpulayers = 0;
            }
        }
    }
}

// The settings record on one line, with the secrets masked.
static std::string settings_line() {
    // Masking changes this JSON copy only; args keeps the real values for later use. Missing, null
    // and empty secrets are left as they are, so the log still shows that none was set, while
    // "abc" prints as eight asterisks whatever its length. A new secret setting has to be added to
    // the list below.
    json s = settings_to_json(args);
    for (const char *k : {"password", "adminpassword", "hordekey"})
        if (s.contains(k) && !s[k].is_null() && !(s[k].is_string() && s[k].get<std::string>().empty()))
            s[k] = "********";
    return json_dumps(s);
}

// Checks the model and its side files, turns the side files' paths into absolute ones, then loads.
// When model_file_present returns false, the start goes on without that file, so the matching
// setting is cleared to keep the record in line with what is loaded.
static void load_text_model() {
    std::string path = *args.model_param;
    if (!model_file_present(path, args.ignoremissing, "Ignoring missing model file: " + path, "Cannot find text model file: " + path)) {
        // Clearing the setting also makes obx_main_process skip the chat adapter guess, which
        // needs a loaded model.
        args.model_param = std::nullopt;
        friendlymodelname = "inactive"; // no text model is served
        return;
    }
    if (args.lora && !args.lora->empty() && !(*args.lora)[0].empty()) {
        // This refers into the optional, so the absolute paths land in args. It is dangling once
        // args.lora is reset and must not be used after that.
        auto &lora = *args.lora;
        if (!model_file_present(lora[0], args.ignoremissing, "Ignoring missing lora file: " + lora[0], "Cannot find lora file: " + lora[0])) {
            args.lora = std::nullopt;
        } else {
            lora[0] = absolute_path(lora[0]);
            if (lora.size() > 1) {
                if (!model_file_present(lora[1], args.ignoremissing, "Ignoring missing lora base: " + lora[1],
                                  "Cannot find lora base: " + lora[1])) {
                    // A missing base drops the adapter as well, not just the base.
                    args.lora = std::nullopt;
                } else {
                    lora[1] = absolute_path(lora[1]);
                }
            }
        }
    }
    if (!args.mmproj.empty()) {
        if (!model_file_present(args.mmproj, args.ignoremissing, "Ignoring missing mmproj file: " + args.mmproj,
                          "Cannot find mmproj file: " + args.mmproj)) {
            args.mmproj = "";
        } else {
            args.mmproj = absolute_path(args.mmproj);
            mmprojpath = args.mmproj;
        }
    }
    // Zero or less follows the main thread count: threads 8 with blasthreads -1 gives 8. This
    // relies on obx_main_process having already replaced a threads value of -1.
    if (args.blasthreads <= 0) args.blasthreads = args.threads;
    std::string modelname = absolute_path(path);
    // Printed after the checks above, so the line shows the side files as they are really used.
    utfprint(settings_line());
    utfprint("==========");
    utfprint("Loading Text Model: " + modelname);
    // Only a warning; the load is tried whatever the name ends with.
    if (!modelname.ends_with(".bin") && !modelname.ends_with(".gguf"))
        utfprint("WARNING: Selected Text Model does not seem to be a GGUF file! Are you sure you picked the right "
                 "file?");
    std::string reason;
    bool ok = load_model(modelname, &reason);
    report_model_load("Text Model", ok);
    // The library's reason goes into the message too: in the launcher's error box it is all the user sees.
    if (!ok) exit_with_error(3, "Could not load text model: " + modelname + (reason.empty() ? "" : "\n\n" + reason));
}

// Sorts the modules into active and inactive by the capability record, so it has to run after the
// models are loaded and the media engines started.
static void report_modules() {
    json caps = get_capabilities();
    // A missing key counts as off, and so does a value that is neither boolean nor number. Numbers
    // are on when not zero: 1 is on, 0 is off, the text "1" is off.
    auto on = [&](const char *k) {
        if (!caps.contains(k)) return false;
        const json &v = caps[k];
        return v.is_boolean() ? v.get<bool>() : v.is_number() ? v.get<double>() != 0 : false;
    };
    std::vector<std::string> apis = {"OmbrelApi"};
    if (on("llm")) apis.insert(apis.end(), {"OpenAiApi", "OllamaApi"});
    for (const MediaEngine &e : media_engines())
        if (on(e.capability)) apis.insert(apis.end(), e.apis.begin(), e.apis.end());
    // The modules in their documented order; a media engine without a place
    // here is listed before AdminControl.
    std::vector<std::pair<const char *, const char *>> modules = {
        {"TextGeneration", "llm"},       {"ImageGeneration", "txt2img"},  {"VoiceRecognition", "transcribe"},
        {"MultimodalVision", "vision"},  {"NetworkMultiplayer", "multiplayer"}, {"ApiKeyPassword", "protected"},
        {"WebSearchProxy", "websearch"}, {"TextToSpeech", "tts"},         {"VectorEmbeddings", "embeddings"}};
    // Matched by capability key rather than by module name, so an engine whose capability already
    // has a place above is not listed twice.
    for (const MediaEngine &e : media_engines())
        if (std::none_of(modules.begin(), modules.end(), [&](auto &m) { return std::string(m.second) == e.capability; }))
            modules.emplace_back(e.module, e.capability);
    modules.emplace_back("AdminControl", "admin");
    auto add = [](std::string &list, const std::string &name) {
        if (!list.empty()) list += ' ';
        list += name;
    };
    std::string active, inactive, enabled;
    // Each module lands in exactly one of the two lists.
    for (auto &[name, key] : modules) add(on(key) ? active : inactive, name);
    for (auto &a : apis) add(enabled, a);
    utfprint("======");
    utfprint("Active Modules: " + active);
    utfprint("Inactive Modules: " + inactive);
    utfprint("Enabled APIs: " + enabled);
}

// The post-load command runs on its own thread; a direct mode waits for it
// before the process ends, so the command is not cut short.
static std::thread onready_thread;

// The setting's words are joined with single spaces, so "notify" and "done" run as "notify done".
static void start_onready_timer() {
    std::string cmd;
    for (const auto &part : args.onready) {
        if (!cmd.empty()) cmd += ' ';
        cmd += part;
    }
    // Without a command the thread object stays empty, which is why obx_main_process tests
    // joinable before it joins or detaches.
    if (cmd.empty()) return;
    // The command is captured by value because the local string is gone before the thread wakes.
    onready_thread = std::thread([cmd] {
        // The delay runs beside the main thread, which meanwhile moves on to the server or a
        // direct mode. Nothing signals readiness; it is purely a matter of time.
        sleep_s(1.0);
        utfprint("Starting Post-Load subprocess...");
        // The user's own command, run through the shell as they wrote it.
        int rc = std::system(cmd.c_str());
        (void)rc;
    });
}

// The order of the steps matters: downloads turn addresses into paths, the context size bounds the
// generation length, layers and backend are settled before the library is bound, and the reports
// come after the loads. Moving a step means checking which globals and args fields the later ones
// read.
void obx_main_process(const Settings &launch_args, GlobalMemory *g_memory, bool gui_launcher) {
    args = launch_args;
    // Null keeps the pointer already in place. The remote tunnel branch below dereferences
    // global_memory, so it has to be set by then.
    if (g_memory) global_memory = g_memory;
    using_gui_launcher = gui_launcher;
    start_time = time_now();
    sync_console_levels();
    bool start_server = true;

    // Done before the story and the downloads, which print messages of their own.
    if (is_silent_prompt_run(args)) suppress_stdout();
    const bool have_model_arg = args.model_param && !args.model_param->empty();
    // A direct mode needs a model: --prompt, --cli or --benchmark without one still leads to the
    // server.
    if (have_model_arg && (args.benchmark || !args.prompt.empty() || args.cli)) start_server = false;

    load_preloaded_story();
    if (!args.chatcompletionsadapter.empty()) load_chat_adapter(json(args.chatcompletionsadapter));
    // Comes before the display name and the layer decision, since both work from model_param and
    // the latter needs it to be an existing path.
    download_model_files();

    if (args.model_param && !args.model_param->empty())
        friendlymodelname = "ombrel/" + model_display_name(*args.model_param);
    // This name replaces the one derived from the model file. With debugmode 1, "mymodel" becomes
    // "debug-mymodel" and then "ombrel/debug-mymodel"; a name that already starts with the prefix
    // does not get it twice.
    if (!args.hordemodelname.empty()) {
        friendlymodelname = args.hordemodelname;
        if (args.debugmode == 1) friendlymodelname = "debug-" + friendlymodelname;
        if (friendlymodelname.rfind("ombrel/", 0) != 0) friendlymodelname = "ombrel/" + friendlymodelname;
    }
    // Any horde setting lowers the default level 0 to -1. A level the user set to something else
    // is left alone.
    if ((!args.hordemodelname.empty() || !args.hordeworkername.empty() || !args.hordekey.empty()) &&
        args.debugmode == 0) {
        args.debugmode = -1;
        sync_console_levels();
    }
    if (args.hordegenlen > 0) maxhordelen = args.hordegenlen;
    if (args.hordemaxctx > 0) maxhordectx = args.hordemaxctx;
    if (args.debugmode != 1) showdebug = false;
    if (args.multiplayer) has_multiplayer = true;

    open_savedata_file();
    if (args.highpriority) raise_priority();

    // Zero keeps the preset maxctx. This has to come before the generation length is bounded,
    // which divides maxctx.
    if (args.contextsize) maxctx = args.contextsize;
    // Held between 128 and 2048, then to half the context. Asking for 3000 gives 2048 with a
    // context of 4096, and 1024 with a context of 2048. The second bound wins over the minimum: a
    // context of 200 gives 100.
    args.defaultgenamt = std::max(128, std::min(args.defaultgenamt, 2048));
    args.defaultgenamt = std::min(args.defaultgenamt, maxctx / 2);

    // Outgoing HTTPS requests read args.nocertify themselves.

    decide_gpu_layers();
    if (args.threads == -1) {
        args.threads = get_default_threads();
        utfprint("Auto Set Threads: " + std::to_string(args.threads));
    }

    // Has to follow decide_gpu_layers, which may change the backend flags that pick the library.
    init_library();
    utfprint("==========");
    sleep_s(1.0);

    // A password of blanks only counts as none and leaves the global untouched.
    if (args.password && !str_strip(*args.password).empty()) password = str_strip(*args.password);

    if (args.model_param && !args.model_param->empty()) load_text_model();

    // model_param is tested again because load_text_model may have cleared it. The template comes
    // from the loaded model, so this cannot move above the load.
    if (chatcompl_adapter_list.get().is_array() && !args.nomodel && args.model_param && !args.model_param->empty()) {
        autoguess_chat_adapter(model_chat_template());
    }

    // Each engine names its model setting by a pointer to a Settings member; an empty setting
    // means the engine is not started.
    for (const MediaEngine &e : media_engines())
        if (!(args.*e.model).empty()) e.start();

    const bool have_image_model = !fullsdmodelpath.empty();
    load_served_pages(have_image_model);
    report_modules();

    // port_param wins only when it differs from the default; otherwise args.port stands. Settled
    // before own_endpoint is asked for the address.
    if (args.port_param != defaultport) args.port = args.port_param;
    if (args.ssl) {
        // Needs exactly two entries, both existing files. Anything else is reported and the start
        // continues without TLS.
        bool valid = args.ssl->size() == 2 && path_exists((*args.ssl)[0]) && path_exists((*args.ssl)[1]);
        sslvalid = valid;
        utfprint(valid ? "SSL configuration is valid and will be used."
                       : "Your SSL configuration is INVALID. SSL will not be used.");
    }
    std::string endpoint_url = own_endpoint();
    std::string remote_url;

    if (start_server) {
        if (!args.remotetunnel) {
            utfprint("Starting Quessa API on port " + std::to_string(args.port) + " at " + endpoint_url + "/api/");
            utfprint("Starting OpenAI Compatible API on port " + std::to_string(args.port) + " at " + endpoint_url +
                     "/v1/");
            if (have_image_model) utfprint("StableUI is available at " + endpoint_url + "/sdui/");
        } else {
            // An empty address means there is no tunnel to announce. remote_url then stays empty
            // too, which also drops the closing message further down.
            std::string tunnel = global_memory->tunnel_url();
            if (!tunnel.empty()) {
                endpoint_url = remote_url = tunnel;
                utfprint("Your remote Quessa API can be found at " + endpoint_url + "/api");
                utfprint("Your remote OpenAI Compatible API can be found at " + endpoint_url + "/v1");
                if (have_image_model) utfprint("StableUI is available at " + endpoint_url + "/sdui/");
            }
            global_memory->load_complete = true;
        }
        if (args.launch) {
            // The address is copied into the thread, which outlives this block. The wait happens
            // beside the main thread while that goes on to start the server.
            std::thread([endpoint_url] {
                sleep_s(2.0);
                LaunchWebbrowser(endpoint_url, "--launch was set, but could not launch web browser automatically.");
            }).detach();
        }
        if (!args.hordekey.empty()) {
            if (!args.hordeworkername.empty())
                start_horde_worker();
            else
                utfprint("Horde worker could not start. You need to specify a horde worker name with "
                         "--hordeworkername");
        }
    }

    start_onready_timer();

    // When several direct modes are set, cli wins over benchmark and benchmark over prompt.
    if (!start_server) {
        if (args.cli)
            run_terminal_chat(std::cin);
        else if (args.benchmark)
            run_benchmark();
        else
            run_oneshot_prompt();
        // The line is left out after a plain prompt run, so that nothing follows the answer.
        if (!(!args.prompt.empty() && !args.benchmark && !args.cli))
            utfprint("Server was not started, main function complete. Idling.");
        // Destroying a std::thread that is still joinable ends the program through std::terminate,
        // so the static object has to be joined here or detached as below.
        if (onready_thread.joinable()) onready_thread.join();
        return;
    }

    if (args.remotetunnel) {
        if (!remote_url.empty()) {
            utfprint("======");
            utfprint("Your remote tunnel is ready, please connect to " + remote_url);
        }
    } else {
        utfprint("======");
        utfprint("Please connect to custom endpoint at " + endpoint_url);
    }
    if (onready_thread.joinable()) onready_thread.detach(); // the server never returns
    RunServerMultiThreaded(args.host, args.port);
}
