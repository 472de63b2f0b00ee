/*
 * Takes the program from its command line to the main process or the admin supervisor. obx_entry
 * parses the arguments and reports exceptions that reach it; obx::main moves them into the global
 * args, which the later steps read and change in place. Order matters here: one-off jobs return
 * first, settings files are loaded next, and then the demo model or the launcher fills in for a
 * missing model. The tunnel and the main process come last, when the settings are final.
 */
#include "launch/launch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/program_paths.h"
#include "engine/library.h"
#include "launch/process.h"
#include "launch/subsystems.h"
#include "launcher/launcher.h"
#include "server/server_state.h"
#include "services/download.h"
#include "services/tunnel.h"
#include "services/unpack.h"
#include "settings/configfile.h"
#include "settings/limits.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

// A web address of a settings file is downloaded first; anything else is used
// as it is. `downloaded` tells which happened.
static std::string fetch_settings_file(const std::string &value, bool &downloaded) {
    downloaded = false;
    if (auto local = download_model_from_url(value, {".obxs", ".obxt"}, 1)) {
        downloaded = true;
        return *local;
    }
    return value;
}

static bool on_command_line(const std::string &flag) {
    for (const auto &a : launch_command_line)
        if (a == flag) return true;
    return false;
}

// A settings file fetched from the web never gets to run a shell command here:
// its post-load command is dropped unless the user gave one on the command line.
static void drop_downloaded_onready() {
    // Has to run after the file is loaded and before anything acts on args.onready. The flag on
    // the command line is the sign that the command is the user's own.
    if (args.onready.empty() || on_command_line("--onready")) return;
    std::string cmd;
    for (const auto &part : args.onready) cmd += (cmd.empty() ? "" : " ") + part;
    utfprint("Ignoring the post-load command of a downloaded settings file: " + cmd);
    args.onready.clear();
}

static bool is_file(const std::string &p) {
    // With an error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

static void load_settings_file_or_exit(const std::string &path) {
    if (!load_config_cli(path, call_auto_set_backend_cli))
        exit_with_error(2, "Specified obx config file invalid or not found.");
    // The file may have changed the quiet or debug settings, which the console keeps in its own
    // copy.
    sync_console_levels();
}

// model_param names a settings file (an address is downloaded first): load it.
static void open_model_param_settings_file() {
    // The caller must make sure that model_param is set, as it is dereferenced unchecked. It is
    // replaced by the local path before the load, so a model named inside the file can take its
    // place.
    bool downloaded = false;
    std::string file = fetch_settings_file(*args.model_param, downloaded);
    args.model_param = file;
    load_settings_file_or_exit(file);
    if (downloaded) drop_downloaded_onready();
}

// A legacy entry that does not convert ends the start with its error (obx_entry prints it).
static void apply_outdated_args() { convert_outdated_args(args); }

static bool tls_files_valid() {
    // Exactly two entries are needed and both must exist as files; otherwise sslvalid is left as
    // it was.
    return args.ssl && args.ssl->size() == 2 && is_file((*args.ssl)[0]) && is_file((*args.ssl)[1]);
}

// The demo model run.sh offers (a path in this variable); the program never sets it.
static constexpr const char *demo_model_variable = "OMBREL_DEMO_MODEL";

std::string demo_model_for(const Settings &s, const char *demo) {
    // An empty result means no demo. A null or empty variable, a request for the launcher, or a
    // model already chosen each rule it out.
    if (!demo || !*demo || s.showgui || !no_model_chosen(s)) return "";
    // Runs that are not about serving keep their own course.
    if (s.version || s.config || s.admin || !s.analyze.empty() || !s.exportconfig.empty() ||
        !s.exporttemplate.empty() || !s.unpack.empty())
        return "";
    return demo;
}

namespace obx {

int main(Settings launch_args, const Settings &default_args) {
    args = std::move(launch_args);
    sync_console_levels();

    // Applies when --version stands alone; next to other arguments the start carries on.
    if (args.version && launch_command_line.size() <= 1) {
        utfprint(ObxVersion);
        return 0;
    }
    if (args.cli && (args.nomodel || args.benchmark || args.launch || args.admin)) {
        exit_with_error(1, "Error: --cli cannot be combined with --launch, --nomodel, --admin or --benchmark");
    }
    apply_outdated_args();

    if (!is_silent_prompt_run(args)) {
        utfprint("***");
        utfprint(std::string("Welcome to Ombrel - Version ") + ObxVersion);
    }
    if (args.debugmode != 1) showdebug = false;
    if (args.debugmode >= 1) {
        utfprint("Debug Mode is Enabled!");
        // Debug output would be pointless under quiet, so debug mode overrides it. The console
        // levels are synced again below to pick this up.
        args.quiet = false;
    }
    sync_console_levels();

    try {
        // Leftover folders are no reason to stop the start, so a failed cleanup is just reported.
        delete_stale_extract_dirs();
    } catch (const std::exception &e) {
        utfprint(std::string("Error cleaning up old unpacked folders: ") + e.what());
    }

    // These jobs finish before any settings file is read, so they work from the command line
    // settings alone.
    if (!args.unpack.empty()) {
        unpack_to_dir(args.unpack);
        return 0;
    }
    if (!args.analyze.empty()) {
        call_analyze_gguf(args.analyze);
        return 0;
    }
    if (!args.exportconfig.empty()) return save_config_cli(args.exportconfig, false) ? 0 : 1;
    if (!args.exporttemplate.empty()) return save_config_cli(args.exporttemplate, true) ? 0 : 1;

    if (args.config && args.config->size() == 1) {
        std::string cfg = (*args.config)[0];
        bool downloaded = false;
        // Anything not named like a settings file skips the download and must exist locally to be
        // loaded.
        if (names_settings_file(cfg)) cfg = fetch_settings_file(cfg, downloaded);
        if (is_file(cfg)) {
            load_settings_file_or_exit(cfg);
            if (downloaded) drop_downloaded_onready();
        } else if (args.ignoremissing) {
            utfprint("Ignoring missing obx config file...");
        } else {
            exit_with_error(2, "Specified obx config file invalid or not found.");
        }
    }
    // Run a second time because the settings file just loaded may bring legacy entries of its own.
    apply_outdated_args();

    if (args.model_param && names_settings_file(*args.model_param)) open_model_param_settings_file();

    // Comes after both settings files, so that a model named in either one wins over the demo.
    if (std::string demo = demo_model_for(args, getenv(demo_model_variable)); !demo.empty()) {
        utfprint("No model was named, so the demo model is served: " + demo);
        utfprint("(It has random weights and writes nonsense. Name a model with --model, or use --showgui for the "
                 "launcher.)");
        args.model_param = demo;
    }

    if (args.showgui || no_model_chosen(args)) {
        utfprint("For command line arguments, please refer to --help");
        utfprint("***");
        std::string reason;
        // The launcher receives the settings file loader as a callback, so a file picked there
        // gets the same treatment as one named on the command line, including the dropped
        // post-load command.
        if (!call_run_launcher(reason, open_model_param_settings_file)) {
            exitcounter = 999;
            show_gui_msgbox("Warning, GUI failed to start",
                            "Reason: " + reason +
                                "\nFile selection GUI unsupported.\nPlease use the command line instead (see --help).");
            if (args.skiplauncher)
                utfprint("Note: In order to use --skiplauncher, you need to specify a model with --model");
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // _Exit runs no destructors or exit handlers and need not flush the streams, so the
            // messages above are flushed by hand.
            fflush(stdout);
            std::_Exit(2);
        }
    }

    if (tls_files_valid()) sslvalid = true;

    if (args.admin && args.admindir.empty()) {
        args.admin = false;
        utfprint("");
        utfprint("WARNING: Admin was set without selecting an admin directory. Admin cannot be used.");
        utfprint("");
    }

    // A tunnel makes sense just for a run that serves; the one-shot prompt, benchmark and terminal
    // chat have nothing to expose.
    const bool want_tunnel = args.remotetunnel && args.prompt.empty() && !args.benchmark && !args.cli;
    if (!args.admin) {
        if (want_tunnel) setuptunnel(global_memory, !args.sdmodel.empty());
        obx_main_process(args, global_memory, using_gui_launcher);
    } else {
        // The shared block must replace global_memory before the tunnel gets the pointer, or the
        // two would work on different records. If it cannot be created, the existing block stays
        // in use.
        if (GlobalMemory *shared = create_shared_global_memory()) global_memory = shared;
        if (want_tunnel) setuptunnel(global_memory, !args.sdmodel.empty());
        call_admin_supervisor(default_args);
    }

    // Raised during the run, for example by run_benchmark, to keep a console window open until its
    // text has been read.
    if (global_memory->input_to_exit) {
        utfprint("===");
        utfprint("Press ENTER key to exit.");
        std::string line;
        std::getline(std::cin, line);
    }
    return 0;
}

} // namespace obx

int obx_entry(int argc, char **argv) {
    if (argc > 0) set_program_invocation(argv[0]);
    launch_command_line.assign(argv + 1, argv + argc);
    try {
        Settings parsed = parse_args_or_exit(launch_command_line);
        Settings defaults;
        // Parsing an empty command line yields the plain defaults, which the admin supervisor
        // receives beside the user's settings.
        parse_command_line({}, defaults);
        return obx::main(std::move(parsed), defaults);
    } catch (const std::exception &e) {
        // The exception may have struck while stdout was silenced, as in a one-shot run, so it is
        // restored before the process ends.
        restore_stdout();
        errprint(std::string("Error: ") + e.what());
        return 1;
    }
}
