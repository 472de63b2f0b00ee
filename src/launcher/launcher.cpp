// The launcher's host: a Tcl interpreter with Tk, the obx:: commands through
// which the window's script reaches the program (GPU tables, layer estimate,
// settings files), the start-up GPU discovery thread, and show_gui's lifecycle.
#include "launcher/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/atomicfile.h"
#include "common/console.h"
#include "common/program_paths.h"
#include "common/project.h"
#include "common/utf8.h"
#include "engine/library.h"
#include "launcher/mapping.h"
#include "modelinfo/fitting.h"
#include "modelinfo/gguf_reader.h"
#include "modelinfo/gpu_discovery.h"
#include "modelinfo/gpu_tables.h"
#include "server/listener.h"
#include "settings/configfile.h"
#include "services/unpack.h"
#include "settings/limits.h"

// Tk brings X11's headers, whose macros (Bool, None, Status) clash with ours:
// it comes last.
#include <tcl.h>
#include <tk.h>
#undef Bool

// Two Tcl scripts held as text. The LauncherWindow constructor runs the kit first, then the window
// script.
extern const char *const launcher_kit_tcl;
extern const char *const launcher_window_tcl;

namespace {


// Returns a copy, because the next command run in the interpreter replaces its result.
std::string result_of(Tcl_Interp *in) { return Tcl_GetStringResult(in); }

// A new interpreter with Tk, its main window withdrawn; throws when Tk cannot start.
Tcl_Interp *new_tk_interp() {
    // Tcl wants this call once per process, before the first interpreter is created; the flag
    // keeps later windows from repeating it.
    static bool found = false;
    if (!found) {
        Tcl_FindExecutable(nullptr);
        found = true;
    }
    Tcl_Interp *in = Tcl_CreateInterp();
    if (Tcl_Init(in) != TCL_OK || Tk_Init(in) != TCL_OK) {
        // The message lives inside the interpreter, so it is copied before the interpreter is
        // deleted.
        std::string err = result_of(in);
        Tcl_DeleteInterp(in);
        throw std::runtime_error(err.empty() ? "Tk could not start" : err);
    }
    // Keeps an empty main window from showing behind a single dialog. The launcher window brings
    // its own back with "wm deiconify".
    Tcl_Eval(in, "wm withdraw .");
    return in;
}

// Runs one command from ready-made words, without parsing them as a script. Spaces, brackets and
// dollar signs in a title or path therefore reach Tk unchanged.
int call_words(Tcl_Interp *in, const std::vector<std::string> &words) {
    std::vector<Tcl_Obj *> objs;
    for (auto &w : words) {
        Tcl_Obj *o = Tcl_NewStringObj(w.c_str(), (int)w.size());
        // Tcl_EvalObjv needs its words held by the caller during the call; the matching release
        // follows the evaluation.
        Tcl_IncrRefCount(o);
        objs.push_back(o);
    }
    int rc = Tcl_EvalObjv(in, (int)objs.size(), objs.data(), TCL_EVAL_GLOBAL);
    for (auto *o : objs) Tcl_DecrRefCount(o);
    return rc;
}

// One throwaway window for a single box or dialog; the result of the command.
std::string with_own_window(const std::vector<std::string> &words) {
    Tcl_Interp *in = new_tk_interp();
    int rc = call_words(in, words);
    // Taken before "destroy ." runs, which would replace the result.
    std::string out = result_of(in);
    Tcl_Eval(in, "destroy .");
    Tcl_DeleteInterp(in);
    // Thrown only after the interpreter is gone, so the failing path frees it too. A failure to
    // start Tk has already thrown above.
    if (rc != TCL_OK) throw std::runtime_error(out);
    return out;
}

// Builds a real Tcl list, so an item with spaces stays one element. The new object has no owner
// yet: the caller must hand it to a call that takes it, such as Tcl_SetObjResult or Tcl_SetVar2Ex.
Tcl_Obj *list_of(const std::vector<std::string> &items) {
    Tcl_Obj *l = Tcl_NewListObj(0, nullptr);
    for (auto &s : items) Tcl_ListObjAppendElement(nullptr, l, Tcl_NewStringObj(s.c_str(), (int)s.size()));
    return l;
}

template <size_t N> std::vector<std::string> texts(const std::array<std::string, N> &a) { return {a.begin(), a.end()}; }

// These words end up in ::gui::kind, so they have to agree with what the window's script expects.
const char *control_name(Control c) {
    switch (c) {
    case Control::check: return "check";
    case Control::entry: return "entry";
    case Control::slider: return "slider";
    case Control::combo: return "combo";
    }
    return "";
}

} // namespace

// ---------------------------------------------------------------- the window

struct LauncherWindow::Impl : LauncherVars {
    // Null when no interpreter is held; the destructor then skips the Tcl clean-up.
    Tcl_Interp *in = nullptr;
    Options opt;
    std::thread detection;
    // Set by the discovery thread and polled by the script through obx::detection_done. A Tcl
    // interpreter may only be used from the thread that created it, so the discovery thread leaves
    // a flag instead of calling in.
    std::atomic<bool> detection_done{false};

    // A variable that does not exist reads as an empty text.
    std::string get(const std::string &name) override {
        const char *v = Tcl_GetVar2(in, ("::st::" + name).c_str(), nullptr, TCL_GLOBAL_ONLY);
        return v ? v : "";
    }
    void set(const std::string &name, const std::string &value) override {
        // The flag leaves the reason for a failure in the interpreter's result, which is then
        // printed. The failure is not passed on to the caller.
        if (!Tcl_SetVar2(in, ("::st::" + name).c_str(), nullptr, value.c_str(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
            utfprint("Launcher: " + result_of(in));
    }
    bool available(const std::string &choice) override {
        return std::find(opt.runopts.begin(), opt.runopts.end(), choice) != opt.runopts.end();
    }
    // One reaction name is picked out; any other text runs gui_changed_modelfile.
    void react(const std::string &reaction) override {
        const char *script = reaction == "auto_set_backend_gui_manual" ? "gui::auto_set_backend_gui 1"
                                                                         : "gui::gui_changed_modelfile";
        if (Tcl_Eval(in, script) != TCL_OK) utfprint("Launcher: " + result_of(in));
    }
    void importing(bool on) override { Tcl_SetVar2(in, "::gui::importing", nullptr, on ? "1" : "0", TCL_GLOBAL_ONLY); }

    void define_commands();
    void import_file(const std::string &path);
    void save_config(const std::string &path, bool template_);
};

namespace {

using Impl = LauncherWindow::Impl;
using Handler = int (*)(Impl &, Tcl_Interp *, const std::vector<std::string> &);

// One row per command the script can call. The count leaves out the command's own name, and the
// handlers are plain function pointers, so they capture nothing and get the window's Impl as a
// parameter.
struct Command {
    const char *name;
    int args; // -1: any
    Handler fn;
};

int ok(Tcl_Interp *in, const std::string &s = "") {
    Tcl_SetObjResult(in, Tcl_NewStringObj(s.c_str(), (int)s.size()));
    return TCL_OK;
}

// Returning TCL_ERROR raises an error in the calling script, with s as its message.
int fail(Tcl_Interp *in, const std::string &s) {
    Tcl_SetObjResult(in, Tcl_NewStringObj(s.c_str(), (int)s.size()));
    return TCL_ERROR;
}

// Text that does not start with a number gives 0, so flags must come from the script as 1 or 0;
// "true" would read as off.
int to_int(const std::string &s) { return (int)strtol(s.c_str(), nullptr, 10); }

const Command commands[] = {
    {"obx::print", 1, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         utfprint(a[0]);
         return ok(in);
     }},
    {"obx::exitcounter", 0, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &) {
         return ok(in, std::to_string(exitcounter.load()));
     }},
    {"obx::extract_params", 6, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         extract_modelfile_params(a[0], a[1], a[2], a[3], a[4], a[5]);
         return ok(in);
     }},
    {"obx::estimate", 3, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         int pred = autoset_gpu_layers(to_int(a[0]), to_int(a[1]) != 0, to_int(a[2]));
         // The script gets four elements: predicted layers, the model's layer count, the text file
         // size and whether a model has been analysed. Without one, the last three are 0, and the
         // final 0 tells that apart from real figures.
         auto meta = modelfile_extracted_meta.get();
         int layers = meta && meta->scan ? (*meta->scan)[0] : 0;
         unsigned long long size = meta ? meta->text_size : 0;
         Tcl_SetObjResult(in, list_of({std::to_string(pred), std::to_string(layers), std::to_string(size),
                                       meta ? "1" : "0"}));
         return TCL_OK;
     }},
    {"obx::gpu_tables", 0, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &) {
         std::vector<std::string> dgpu;
         for (int m : VKIsDGPU.get()) dgpu.push_back(std::to_string(m));
         Tcl_Obj *d = Tcl_NewDictObj();
         // The dictionary takes over the fresh key and value objects, so nothing here has to
         // release them.
         auto put = [&](const char *k, Tcl_Obj *v) { Tcl_DictObjPut(nullptr, d, Tcl_NewStringObj(k, -1), v); };
         put("CU", list_of(texts(CUDevicesNames.get())));
         put("CL", list_of(texts(CLDevicesNames.get())));
         put("VK", list_of(texts(VKDevicesNames.get())));
         put("VKDGPU", list_of(dgpu));
         put("MaxMemory", Tcl_NewWideIntObj(MaxMemory.load()));
         Tcl_SetObjResult(in, d);
         return TCL_OK;
     }},
    {"obx::fetch_gpu_properties", 3, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         fetch_gpu_properties(to_int(a[0]) != 0, to_int(a[1]) != 0, to_int(a[2]) != 0);
         return ok(in);
     }},
    {"obx::detection_done", 0, [](Impl &w, Tcl_Interp *in, const std::vector<std::string> &) {
         return ok(in, w.detection_done ? "1" : "0");
     }},
    {"obx::sanitize", 1, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         return ok(in, sanitize_string(a[0]));
     }},
    {"obx::check_export", 0, [](Impl &w, Tcl_Interp *in, const std::vector<std::string> &) {
         // The export is tried on a copy, so args is unchanged whether it succeeds or throws.
         Settings copy = args;
         // Exceptions are turned into Tcl errors here because they must not unwind through Tcl's C
         // frames, which sit between this handler and the event loop.
         try {
             export_vars(w, copy, get_default_threads());
         } catch (const std::exception &e) {
             return fail(in, e.what());
         }
         return ok(in);
     }},
    {"obx::save_config", 2, [](Impl &w, Tcl_Interp *in, const std::vector<std::string> &a) {
         try {
             w.save_config(a[0], a[1] == "1");
         } catch (const std::exception &e) {
             return fail(in, e.what());
         }
         return ok(in);
     }},
    {"obx::import_file", 1, [](Impl &w, Tcl_Interp *in, const std::vector<std::string> &a) {
         try {
             w.import_file(a[0]);
         } catch (const std::exception &e) {
             return fail(in, e.what());
         }
         return ok(in);
     }},
    {"obx::browser", 2, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         LaunchWebbrowser(a[0], a[1]);
         return ok(in);
     }},
    {"obx::unpack", 1, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         // Each message becomes a box; the words go to Tk as a list, never as a script.
         unpack_to_dir(a[0], [in](UnpackNotice kind, const std::string &title, const std::string &message) {
             const char *icon = kind == UnpackNotice::info ? "info" : kind == UnpackNotice::warning ? "warning" : "error";
             Tcl_Obj *words[] = {Tcl_NewStringObj("tk_messageBox", -1), Tcl_NewStringObj("-parent", -1),
                                 Tcl_NewStringObj(".", -1),             Tcl_NewStringObj("-icon", -1),
                                 Tcl_NewStringObj(icon, -1),            Tcl_NewStringObj("-title", -1),
                                 Tcl_NewStringObj(title.c_str(), -1),   Tcl_NewStringObj("-message", -1),
                                 Tcl_NewStringObj(message.c_str(), -1)};
             // The count has to match the array above: the command word and four option pairs make
             // nine.
             Tcl_Obj *cmd = Tcl_NewListObj(9, words);
             // Holds the list for the evaluation; the release afterwards frees it together with
             // its words.
             Tcl_IncrRefCount(cmd);
             // When the box cannot be shown, its text still reaches the console.
             if (Tcl_EvalObjEx(in, cmd, TCL_EVAL_GLOBAL) != TCL_OK) utfprint(title + ": " + message);
             Tcl_DecrRefCount(cmd);
         });
         return ok(in);
     }},
    {"obx::analyze", 1, [](Impl &, Tcl_Interp *in, const std::vector<std::string> &a) {
         std::thread t = analyze_gguf_model_wrapper(a[0]);
         // Left to run by itself so that the window stays responsive. call_analyze_gguf joins the
         // same kind of thread instead, as the program ends after it.
         if (t.joinable()) t.detach();
         return ok(in);
     }},
};

// The single entry point behind the obx:: commands: finds the row by name, checks the argument
// count, copies the words into strings and calls the handler. The name is compared as the script
// wrote it, so commands must be called as obx::print, without leading colons.
int dispatch(ClientData data, Tcl_Interp *in, int objc, Tcl_Obj *const objv[]) {
    auto &w = *static_cast<Impl *>(data);
    std::string name = Tcl_GetString(objv[0]);
    for (auto &c : commands) {
        if (name != c.name) continue;
        if (c.args >= 0 && objc - 1 != c.args)
            return fail(in, "wrong # args: " + name + " takes " + std::to_string(c.args));
        std::vector<std::string> a;
        for (int i = 1; i < objc; i++) a.push_back(Tcl_GetString(objv[i]));
        return c.fn(w, in, a);
    }
    return fail(in, "unknown command " + name);
}

} // namespace

void Impl::define_commands() {
    // The Impl's address becomes the client data that dispatch casts back, so the Impl must
    // outlive the interpreter.
    for (auto &c : commands) Tcl_CreateObjCommand(in, c.name, dispatch, this, nullptr);
}

void Impl::import_file(const std::string &path) {
    json config;
    std::string err;
    // Thrown before any variable is touched, so a bad file leaves the window as it was. The
    // command handler passes the message on to the script.
    if (!read_settings_object(path, config, err)) throw std::runtime_error("Could not load settings: " + err);
    import_vars(*this, config, get_default_threads());
}

void Impl::save_config(const std::string &path, bool template_) {
    json embedded;
    // Unlike obx::check_export, this writes the window's values into args itself. Only a template
    // asks for the embedded values.
    export_vars(*this, args, get_default_threads(), template_ ? &embedded : nullptr);
    json savdict = settings_to_json(args);
    std::string name = str_strip(path);
    if (template_) {
        // Embedded values replace settings of the same key, and have to be in place before the
        // conversion.
        for (auto &[k, v] : embedded.items()) savdict[k] = v;
        savdict = convert_args_to_template(savdict);
        if (!name.ends_with(".obxt")) name += ".obxt";
    } else {
        // The lowered copy serves the test only and the name keeps its case: "Home.OBXS" stays as
        // it is, "home" becomes "home.obxs".
        std::string lower = name;
        for (auto &c : lower) c = (char)std::tolower((unsigned char)c);
        if (!lower.ends_with(".obxs")) name += ".obxs";
    }
    std::string err;
    // The file can hold passwords and the horde key: owner access only.
    if (!write_file_atomic(name, json_dumps(savdict), 0600, &err))
        throw std::runtime_error("Could not save " + name + ": " + err);
    utfprint("Saved configuration file as " + name);
}

// Builds the window in dependency order: interpreter, commands, variables, scripts, and discovery
// last. gui::build runs inside the last script, so whatever it calls or reads has to exist before
// that loop.
LauncherWindow::LauncherWindow(const Options &options) : impl_(std::make_unique<Impl>()) {
    Impl &w = *impl_;
    w.opt = options;
    w.in = new_tk_interp();
    Tcl_Interp *in = w.in;
    w.define_commands();

    // The values with their initial texts (::st), and how the window shows each
    // one: its control (::gui::kind), initial text and choices.
    Tcl_Eval(in, "namespace eval st {}");
    // Tcl refuses to set a variable in a namespace that does not exist, so both are made before
    // the first value is stored.
    Tcl_Eval(in, "namespace eval gui {}");
    for (auto &v : launcher_state(options.runopts.empty() ? "" : options.runopts[0], get_default_threads())) {
        Tcl_SetVar2(in, ("::st::" + v.name).c_str(), nullptr, v.initial.c_str(), TCL_GLOBAL_ONLY);
        // ::gui::kind, ::gui::initial and ::gui::choices are arrays indexed by the value's name,
        // while ::st holds one plain variable per value.
        Tcl_SetVar2(in, "::gui::kind", v.name.c_str(), control_name(v.control), TCL_GLOBAL_ONLY);
        Tcl_SetVar2(in, "::gui::initial", v.name.c_str(), v.initial.c_str(), TCL_GLOBAL_ONLY);
        // A value without choices gets no element in ::gui::choices at all.
        if (!v.choices.empty())
            Tcl_SetVar2Ex(in, "::gui::choices", v.name.c_str(), list_of(v.choices), TCL_GLOBAL_ONLY);
    }
    auto setvar = [&](const char *name, Tcl_Obj *v) { Tcl_SetVar2Ex(in, name, nullptr, v, TCL_GLOBAL_ONLY); };
    setvar("::gui::runopts", list_of(options.runopts));
    std::vector<std::string> families;
    // A flat list of alternating backend name and family, the shape Tcl accepts as a dictionary or
    // for "array set".
    for (auto &c : backend_choices) families.insert(families.end(), {c, backend_family(c)});
    setvar("::gui::backend_family", list_of(families));
    auto settext = [&](const char *name, const std::string &v) { setvar(name, Tcl_NewStringObj(v.c_str(), -1)); };
    settext("::gui::version", ObxVersion);
    settext("::gui::macos", options.macos ? "1" : "0");
    settext("::gui::program_dir", getdirpath());
    settext("::gui::help_url", project_wiki_url);
    settext("::gui::help_models_url", project_models_help_url);
    settext("::gui::updates_url", project_releases_url);

    for (const char *script : {launcher_kit_tcl, launcher_window_tcl, "wm deiconify .; gui::build"}) {
        if (Tcl_Eval(in, script) != TCL_OK) {
            // errorInfo holds the message with the script's call trace. The pointer belongs to the
            // interpreter, so the text is copied before the interpreter is deleted.
            const char *info = Tcl_GetVar2(in, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
            std::string err = info ? info : result_of(in);
            Tcl_DeleteInterp(in);
            w.in = nullptr;
            throw std::runtime_error("launcher window: " + err);
        }
    }
    if (options.detect) {
        // The thread keeps a reference to the Impl, which is valid because the destructor joins it
        // before the Impl goes away.
        w.detection = std::thread([&w] {
            fetch_gpu_properties(true, true, true);
            // Set after the discovery has returned, so a script that sees it may read the finished
            // tables.
            w.detection_done = true;
        });
        // Starts the polling on the window's own thread, as a timer event after 100 ms.
        Tcl_Eval(in, "after 100 gui::poll_detection");
    }
}

// Waits for the discovery first, since it still uses the Impl. The "catch" covers a main window
// that the user has already closed.
LauncherWindow::~LauncherWindow() {
    wait_detection();
    if (impl_->in) {
        Tcl_Eval(impl_->in, "catch {destroy .}");
        Tcl_DeleteInterp(impl_->in);
    }
}

void LauncherWindow::wait_detection() {
    if (impl_->detection.joinable()) impl_->detection.join();
}

std::string LauncherWindow::eval(const std::string &script) {
    if (Tcl_Eval(impl_->in, script.c_str()) != TCL_OK) throw std::runtime_error(result_of(impl_->in));
    return result_of(impl_->in);
}

std::string LauncherWindow::call(const std::vector<std::string> &words) {
    if (call_words(impl_->in, words) != TCL_OK) throw std::runtime_error(result_of(impl_->in));
    return result_of(impl_->in);
}

void LauncherWindow::update() {
    // Handles the events that are ready now and returns when none is left, without waiting for new
    // ones.
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
}

LauncherWindow::End LauncherWindow::state() {
    // Null once the main window is destroyed. Tested first, so a closed window counts as closed
    // even if the script had set nextstate.
    if (Tk_MainWindow(impl_->in) == nullptr) return End::Closed;
    const char *n = Tcl_GetVar2(impl_->in, "::gui::nextstate", nullptr, TCL_GLOBAL_ONLY);
    return n && std::string(n) == "1" ? End::Launched : End::Open;
}

static std::atomic<bool> interrupted{false};
// interrupt_check arms itself again each time it fires, so the newest token is kept here for run
// to cancel.
static Tcl_TimerToken interrupt_timer = nullptr;

// Runs in signal context, so it only sets a flag; the event loop does the rest.
static void on_interrupt(int) { interrupted = true; }

// Wakes the event loop now and then to notice an interrupt.
static void interrupt_check(ClientData) { interrupt_timer = Tcl_CreateTimerHandler(200, interrupt_check, nullptr); }

LauncherWindow::End LauncherWindow::run() {
    interrupted = false;
    auto previous = signal(SIGINT, on_interrupt);
    // Called directly to arm the first timer. Tcl_DoOneEvent blocks until an event comes, so
    // without a tick every 200 ms an interrupt could go unnoticed in an idle window.
    interrupt_check(nullptr);
    while (state() == End::Open && !interrupted) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    signal(SIGINT, previous);
    // Otherwise the timer would go on arming itself in any later event loop of this thread.
    Tcl_DeleteTimerHandler(interrupt_timer);
    // An interrupt counts as closing the window, even if Launch was pressed at the same moment.
    return interrupted ? End::Closed : state();
}

// The record goes through its JSON form, so it takes the same import path as a settings file.
void LauncherWindow::import_record(const Settings &rec) { import_vars(*impl_, settings_to_json(rec), get_default_threads()); }

void LauncherWindow::export_into(Settings &rec) {
    export_vars(*impl_, rec, get_default_threads());
    // The benchmark choice is a variable of the window's script and is not among the ::st values,
    // so it is read separately.
    const char *b = Tcl_GetVar2(impl_->in, "::gui::benchmark", nullptr, TCL_GLOBAL_ONLY);
    if (b && std::string(b) == "1") rec.benchmark = "stdout";
}

// Still owned by the window: the caller must not delete it or use it after the window is gone.
void *LauncherWindow::tcl_interp() { return impl_->in; }

// ---------------------------------------------------------------- message boxes

void show_gui_msgbox(const std::string &title, const std::string &message) {
    // Written before the box is tried, so the message is not lost without a display.
    console_write(title + ": " + message + "\n");
    try {
        with_own_window({"tk_messageBox", "-icon", "error", "-title", title, "-message", message});
    } catch (const std::exception &) {
        // No display: the terminal line is all there is.
    }
}

std::optional<std::string> show_gui_yesnobox(const std::string &title, const std::string &message) {
    console_write(title + ": " + message + "\n");
    try {
        return with_own_window(
            {"tk_messageBox", "-icon", "error", "-type", "yesno", "-title", title, "-message", message});
    } catch (const std::exception &) {
        // No value means the question could not be shown; otherwise the result is the pressed
        // button, "yes" or "no".
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- show_gui

[[noreturn]] static void end_process(int code) {
    // _Exit runs no exit handlers or static destructors and need not flush the streams, so both
    // are flushed by hand.
    fflush(stdout);
    fflush(stderr);
    std::_Exit(code);
}

// Returns only with a usable choice in args. A closed window, a cancelled file dialog or a missing
// model ends the process here, and a failure to start Tk leaves as an exception that
// call_run_launcher turns into a reason.
void show_gui(const LauncherHooks &hooks) {
    const auto &cl = launch_command_line;
    const bool showgui_given = std::find(cl.begin(), cl.end(), "--showgui") != cl.end();

    // File-picker start: arguments but no --showgui ask only for a model or settings file.
    if (!cl.empty() && !showgui_given) {
        std::string chosen = with_own_window(
            {"tk_getOpenFile", "-title", "Select ggml model .bin or .gguf file or .obxs config"});
        // A cancelled dialog returns an empty text, which becomes no model at all and is caught by
        // the check below.
        args.model_param = chosen.empty() ? std::nullopt : std::optional<std::string>(chosen);
        // The hook loads the picked settings file into the record, so the check that follows
        // judges the loaded settings and not the file name.
        if (args.model_param && names_settings_file(*args.model_param) && hooks.open_settings_file)
            hooks.open_settings_file();
        if (no_model_chosen(args)) {
            exitcounter = 999;
            exit_with_error(2, "No gguf model or obxs file was selected. Exiting.");
        }
        return;
    }

    LauncherWindow::Options opt;
    opt.runopts = runopts();
#ifdef __APPLE__
    opt.macos = true;
#endif
    if (opt.runopts.empty()) {
        exitcounter = 999;
        exit_with_error(2,
                        "Ombrel couldn't locate any backends to use (i.e Default, Vulkan, CLBlast, CuBLAS).\n\n"
                        "To use the program, please run the 'make' command from the directory.",
                        "No Backends Available!");
    }
    // The window stays (hidden) after Launch while the launch sequence goes on.
    auto *window = new LauncherWindow(opt);
    // With --showgui the command line's settings fill the window first; otherwise it opens with
    // its initial values.
    if (args.showgui) window->import_record(args);
    // The script runs in the built window before the event loop starts. The path goes in as one
    // word, so spaces in it do no harm.
    if (const char *script = getenv("OBX_LAUNCHER_SCRIPT"); script && *script)
        window->call({"source", script});

    if (window->run() != LauncherWindow::End::Launched) {
        exitcounter = 999;
        utfprint("Exiting by user request.");
        // The discovery thread is joined before the process ends, here and in the exit without a
        // model.
        window->wait_detection();
        end_process(0);
    }
    // The window's values must be in args before the model check, which reads only the record.
    window->export_into(args);
    if (no_model_chosen(args)) {
        exitcounter = 999;
        utfprint("");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto answer = show_gui_yesnobox("No Model Loaded", "No text or image model file was selected. Cannot continue.\n\n"
                                                           "Do you want help finding a GGUF model?");
        // A question that could not be shown counts as "no".
        if (answer && *answer == "yes") LaunchWebbrowser(project_models_help_url, "Cannot launch help in browser.");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        window->wait_detection();
        end_process(2);
    }
}
