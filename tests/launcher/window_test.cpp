// The launcher in a real window under Xvfb: the tabs and their controls, the
// reactions that show and hide them, Save and Load, Launch filling the record,
// and the program opened with --showgui, down to the error box of a model that
// does not load. Screenshots of every tab at scaling 1.0 and 1.5, and of that
// box, go to build/test-artifacts/.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "common/png.h"
#include "launcher/launcher.h"
#include "launcher/mapping.h"
#include "modelinfo/fitting.h"
#include "modelinfo/gpu_tables.h"
#include "settings/configfile.h"
#include "support/test_support.h"

#include <tcl.h>
#include <tk.h>
#include <X11/Xutil.h>
#undef Bool

namespace fs = std::filesystem;

namespace {

// An empty xvfb_skip_reason means a server is up, so SetUp has to leave either a display name or a
// reason behind. NEED_X reads the reason, and the program tests hand xvfb_display to the processes
// they start.
std::string xvfb_display;
std::string xvfb_skip_reason;
// Stays -1 until Xvfb has reported its display number. TearDown therefore signals a server that
// came up and leaves a failed start alone, which SetUp has already reaped.
pid_t xvfb_pid = -1;

// One Xvfb for the whole test program.
class XvfbEnvironment : public ::testing::Environment {
  public:
    // A missing or failing Xvfb is not a test failure here: SetUp records why and returns, and the
    // window tests then skip with that text.
    void SetUp() override {
        const char *candidates[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
        std::string bin;
        // There is no break after a match, so with both binaries present the later candidate,
        // /usr/local/bin/Xvfb, is the one started.
        for (auto *c : candidates)
            if (access(c, X_OK) == 0) bin = c;
        if (bin.empty()) {
            xvfb_skip_reason = "Xvfb is not installed (scripts/setup.sh --tests installs it)";
            return;
        }
        // Xvfb picks a free display itself and writes its number to the pipe.
        int fds[2];
        if (pipe(fds) != 0) {
            xvfb_skip_reason = "no pipe for Xvfb";
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // The child keeps fds[1] open on purpose. A descriptor from pipe() survives exec, and
            // its number is passed as text after -displayfd, so Xvfb can write to it. Its own
            // output goes to /dev/null to keep the test log readable.
            close(fds[0]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            // Depth 24 matters to both screenshot functions, which take red, green and blue as
            // bytes of the pixel value. The screen must also hold the largest window used here,
            // 870x840.
            execl(bin.c_str(), bin.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
                  "tcp", (char *)nullptr);
            // Reached when execl fails. _exit leaves without running the exit handlers or flushing
            // the stdio buffers copied from the test program, which would otherwise print pending
            // output twice.
            _exit(127);
        }
        // The parent has to drop its copy of the write end. If the child died without writing, the
        // read below would otherwise wait forever, since a pipe reports its end after the last
        // writer closes.
        close(fds[1]);
        std::string number;
        // Reads byte by byte up to the newline, which also makes SetUp wait for the server. "99\n"
        // becomes display ":99"; an end of file before a digit leaves number empty and leads to
        // the failure path.
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) {
            xvfb_pid = pid;
            xvfb_display = ":" + number;
            // Tk in this process takes its display from the environment, and so do child
            // processes. The final 1 replaces a DISPLAY already set, so the windows do not open on
            // the desktop of whoever runs the tests.
            setenv("DISPLAY", xvfb_display.c_str(), 1);
            return;
        }
        kill(pid, SIGKILL);
        // Collects the killed child so that it does not remain as a zombie for the rest of the
        // run.
        waitpid(pid, nullptr, 0);
        xvfb_skip_reason = "no X server could be started with Xvfb";
    }
    void TearDown() override {
        if (xvfb_pid > 0) {
            // SIGTERM lets Xvfb shut down in order and remove its lock file, which SIGKILL would
            // not allow. The wait after it keeps the test program from ending before the server.
            kill(xvfb_pid, SIGTERM);
            waitpid(xvfb_pid, nullptr, 0);
        }
    }
};

// The variable exists to run the registration during static initialisation, ahead of
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto *xvfb_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would leave the helper and the test would go on. Put it first in a test, before a
// Window is built, because that needs a display.
#define NEED_X()                                                                                                       \
    if (!xvfb_skip_reason.empty()) GTEST_SKIP() << "Launcher window tests skipped: " << xvfb_skip_reason


// A launcher plus short ways to reach its Tcl side. Settings live in variables under ::st::, and
// the array ::gui::W maps a control's name to its widget path. Tests change variables through set
// and then ask about the controls, which exercises the reactions in between.
struct Window {
    LauncherWindow w;
    explicit Window(std::vector<std::string> runopts = backend_choices) : w(options(std::move(runopts))) {
        // Dialogs never wait for a person in these tests.
        w.eval("proc tk_messageBox {args} { lappend ::shown_boxes $args; return ok }");
        w.update();
    }
    // Static because it runs in the constructor's initialiser list, before w exists. With detect
    // off, tests that want GPUs fill the global tables themselves and call
    // gui::auto_set_backend_gui by hand.
    static LauncherWindow::Options options(std::vector<std::string> runopts) {
        LauncherWindow::Options o;
        o.runopts = std::move(runopts);
        o.detect = false;
        return o;
    }
    // The name is pasted into a script, so it must be a plain variable name without spaces or Tcl
    // syntax.
    std::string get(const std::string &var) { return w.eval("set ::st::" + var); }
    // The value travels as a word of its own, so "/models/My Model (w2).Q4.gguf" arrives whole.
    // The update afterwards handles pending events and idle work, so layout and labels have
    // settled when the caller checks them.
    void set(const std::string &var, const std::string &value) {
        w.call({"set", "::st::" + var, value});
        w.update();
    }
    std::string control(const std::string &name) { return w.eval("set ::gui::W(" + name + ")"); }
    bool shown(const std::string &name) { return w.call({"kit::shown", control(name)}) == "1"; }
    std::string text(const std::string &name) { return w.call({control(name), "cget", "-text"}); }
    // Gives "row,column", for example "5,1". Tk returns nothing from grid info for a control that
    // is not in the grid, and dict get then fails, so call this while the control is shown.
    std::string cell(const std::string &name) { return w.call({"dict", "get", w.call({"grid", "info", control(name)}), "-row"}) + "," + w.call({"dict", "get", w.call({"grid", "info", control(name)}), "-column"}); }
};

// The window's pixels as a PNG file, through Tk's own PNG writer.
void screenshot(LauncherWindow &w, const std::string &path) {
    // The Tk C functions below need the raw interpreter; the pixels come from Xlib and go back
    // into Tk as a photo image.
    auto *in = static_cast<Tcl_Interp *>(w.tcl_interp());
    // The pointer rests where the resized window now is: no tooltip in the picture.
    w.update();
    w.eval("kit::hide_tooltip");
    Tk_Window top = Tk_MainWindow(in);
    // Let the server's expose events arrive and every control repaint before reading pixels.
    for (int i = 0; i < 5; i++) {
        // False keeps the received events in the queue, so the update that follows can act on
        // them. Passing True would throw away the expose events this loop waits for. Five rounds
        // give at least 150 ms.
        XSync(Tk_Display(top), False);
        w.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Tk creates its X windows lazily, and Tk_WindowId has no usable id before that has happened.
    Tk_MakeWindowExist(top);
    int width = Tk_Width(top), height = Tk_Height(top);
    XImage *img = XGetImage(Tk_Display(top), Tk_WindowId(top), 0, 0, width, height, AllPlanes, ZPixmap);
    // A fatal assertion returns from the function it stands in, which is why this helper returns
    // void. It ends the helper, not the test that called it.
    ASSERT_NE(img, nullptr);
    std::vector<unsigned char> rgb((size_t)width * height * 3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // On the 24-bit screen a pixel is 0xRRGGBB. The selected tab button's 0x6f727b, for
            // instance, is stored as the bytes 111, 114, 123.
            unsigned long p = XGetPixel(img, x, y);
            unsigned char *o = &rgb[((size_t)y * width + x) * 3];
            o[0] = (p >> 16) & 0xff;
            o[1] = (p >> 8) & 0xff;
            o[2] = p & 0xff;
        }
    XDestroyImage(img);
    w.eval("image create photo ::shot -width " + std::to_string(width) + " -height " + std::to_string(height));
    Tk_PhotoHandle photo = Tk_FindPhoto(in, "::shot");
    // The block describes rgb without copying it: a row takes width * 3 bytes (1740 for a width of
    // 580), a pixel takes 3, and red, green and blue sit at offsets 0, 1 and 2. An alpha offset
    // equal to red's tells Tk that there is no alpha channel.
    Tk_PhotoImageBlock block{rgb.data(), width, height, width * 3, 3, {0, 1, 2, 0}};
    Tk_PhotoPutBlock(in, photo, &block, 0, 0, width, height, TK_PHOTO_COMPOSITE_SET);
    w.call({"::shot", "write", path, "-format", "png"});
    w.eval("image delete ::shot");
}

TEST(LauncherWindow, TabsInOrderWithTheirTitles) {
    NEED_X();
    Window win;
    // The geometry at scaling 1.0. The tests that resize to 870x840 rely on it, as both sides are
    // then exactly 1.5 times these.
    EXPECT_EQ(win.w.eval("wm title ."), "Ombrel v1.87.4");
    EXPECT_EQ(win.w.eval("wm geometry ."), "580x560+0+0");
    const std::vector<std::string> tabs = {"Quick Launch", "Hardware",  "Tokens", "Loaded Files", "Network",
                                           "Horde Worker", "Image Gen", "Audio",  "Admin",        "Extra"};
    EXPECT_EQ(win.w.eval("llength $gui::tabs"), "10");
    // Brings the tabs forward in turn and checks three things that must agree: the current index,
    // the frame on screen and the highlighted navigation button.
    for (size_t i = 0; i < tabs.size(); i++) {
        SCOPED_TRACE(tabs[i]);
        win.w.call({"gui::tabbuttonaction", tabs[i]});
        win.w.update();
        EXPECT_EQ(win.w.eval("set gui::curr_tab_idx"), std::to_string(i));
        EXPECT_EQ(win.w.call({"winfo", "ismapped", win.w.call({"set", "gui::tabframe(" + tabs[i] + ")"})}), "1");
        // The following tab's frame must be off screen, which shows that frames replace one
        // another. The remainder wraps around, so the last tab is checked against the first.
        EXPECT_EQ(win.w.call({"winfo", "ismapped", win.w.call({"set", "gui::tabframe(" + tabs[(i + 1) % 10] + ")"})}),
                  "0");
        EXPECT_EQ(win.w.call({"dict", "get", win.w.eval("set kit::btn(.main.nav.b" + std::to_string(i) + ")"), "-fill"}),
                  "#6f727b");
    }
    // The backend count and its tooltip with the missing choices.
    Window cpu_only({"Use CPU"});
    EXPECT_EQ(cpu_only.text("backend_count_label"), "1/9");
}

TEST(LauncherWindow, OneTooltipFollowsThePointer) {
    NEED_X();
    Window win;
    win.w.eval("gui::tabbuttonaction Hardware");
    win.w.update();
    std::string first = win.control("lowvram_box"), second = win.control("mmq_box");
    // lowvram_box is hidden until a CuBLAS or hipBLAS backend is chosen. Showing it directly gives
    // the event a visible control without going through the backend reactions.
    win.w.call({"kit::show", first});
    // The event is generated in Tk and the real pointer does not move, so the result does not
    // depend on where the pointer rests on the Xvfb screen.
    win.w.call({"event", "generate", first, "<Enter>"});
    win.w.update();
    EXPECT_EQ(win.w.eval("winfo ismapped .tooltip"), "1");
    EXPECT_EQ(win.w.eval(".tooltip.l cget -text").rfind("Avoid offloading KV Cache", 0), 0u);
    // Leave and Enter follow each other with no update between, as when the pointer crosses from
    // one control to its neighbour. The tooltip must end up with the second text, not be hidden by
    // the late effect of the first.
    win.w.call({"event", "generate", first, "<Leave>"});
    win.w.call({"event", "generate", second, "<Enter>"});
    win.w.update();
    EXPECT_EQ(win.w.eval(".tooltip.l cget -text").rfind("Enable MMQ mode", 0), 0u);
    // Matches the children of the main window by the pattern .tooltip*, so a scheme that made a
    // tooltip per control would give a larger count. The next check makes sure that window
    // managers leave it undecorated.
    EXPECT_EQ(win.w.eval("llength [lsearch -all [winfo children .] .tooltip*]"), "1");
    EXPECT_EQ(win.w.eval("wm overrideredirect .tooltip"), "1");
    win.w.call({"event", "generate", second, "<Leave>"});
    win.w.update();
    EXPECT_EQ(win.w.eval("winfo ismapped .tooltip"), "0");
    // Texts reach the tooltip as written, percent signs included.
    std::string split_label = win.control("tensor_split_label");
    win.w.call({"event", "generate", split_label, "<Enter>"});
    win.w.update();
    // Tk replaces percent sequences in bound scripts before running them. A text written straight
    // into such a script would lose its "% o" here.
    EXPECT_NE(win.w.eval(".tooltip.l cget -text").find("assign 60% of the data"), std::string::npos);
}

TEST(LauncherWindow, BackendChoiceShowsItsControls) {
    NEED_X();
    Window win;
    struct Row {
        const char *choice;
        // cuda_extras stands for three controls: the MMQ, low VRAM and Row-Split boxes. The CUDA_
        // selector also serves Vulkan and hipBLAS, so cu_box is true for those rows, while cl_box
        // is true for CLBlast alone.
        bool gpu_id, cl_box, cu_box, layers, cuda_extras, tensor_split, quick_flash;
    } rows[] = {
        {"Use CPU", false, false, false, false, false, false, true},
        {"Failsafe Mode (Older CPU)", false, false, false, false, false, false, true},
        {"Use CLBlast", true, true, false, true, false, false, true},
        {"Use Vulkan", true, false, true, true, false, true, false},
        {"Use Vulkan (Old CPU)", true, false, true, true, false, true, false},
        {"Use CuBLAS", true, false, true, true, true, true, true},
        {"Use hipBLAS (ROCm)", true, false, true, true, true, true, true},
    };
    // One window goes through the rows in sequence, so a choice must also take back what the
    // previous one showed. A new backend needs a row here with its expected controls.
    for (auto &r : rows) {
        SCOPED_TRACE(r.choice);
        win.set("runopts_var", r.choice);
        // These controls exist twice, once with the prefix quick_ and once without, and both sets
        // must follow the same choice.
        for (std::string p : {"quick_", ""}) {
            EXPECT_EQ(win.shown(p + "gpu_selector_label"), r.gpu_id);
            EXPECT_EQ(win.shown(p + "gpuname_label"), r.gpu_id);
            EXPECT_EQ(win.shown(p + "gpu_selector_box"), r.cl_box);
            EXPECT_EQ(win.shown("CUDA_" + p + "gpu_selector_box"), r.cu_box);
            EXPECT_EQ(win.shown(p + "gpu_layers_entry"), r.layers);
            EXPECT_EQ(win.shown(p + "mmq_box"), r.cuda_extras);
        }
        EXPECT_EQ(win.shown("lowvram_box"), r.cuda_extras);
        EXPECT_EQ(win.shown("splitmode_box"), r.cuda_extras);
        EXPECT_EQ(win.shown("tensor_split_entry"), r.tensor_split);
        EXPECT_EQ(win.shown("quick_use_flashattn"), r.quick_flash);
    }
    // Row-Split is made in column 0 and shown in column 1; hidden controls come back to their cell.
    win.set("runopts_var", "Use CuBLAS");
    // The row and column are read after the controls have been hidden and shown again by the rows
    // above, so a control that returned to a wrong cell is caught.
    EXPECT_EQ(win.cell("splitmode_box"), "5,1");
    EXPECT_EQ(win.cell("quick_gpu_layers_entry"), "6,1");
    // CLBlast cannot use "All".
    win.set("gpu_choice_var", "All");
    win.set("runopts_var", "Use CLBlast");
    // The GPU choice set under CuBLAS does not survive the switch: it falls back to the first GPU,
    // because the CLBlast selector has no "All" entry.
    EXPECT_EQ(win.get("gpu_choice_var"), "1");
    // Choosing a backend clears this flag. The detection test below checks the matching behaviour,
    // that a backend already chosen is kept.
    EXPECT_EQ(win.w.eval("set gui::runmode_untouched"), "0");
}

TEST(LauncherWindow, LayerCounterAndGpuNames) {
    NEED_X();
    // The GPU tables are globals shared by the whole test program. They are reset before use and
    // again at the end, so neither earlier nor later tests see these devices.
    reset_gpu_tables();
    CUDevicesNames.set({"RTX Test 3090", "Second GPU", "", "", ""});
    VKDevicesNames.set({"Vulkan iGPU", "Vulkan dGPU", "", ""});
    Window win;
    win.set("runopts_var", "Use CuBLAS");
    win.set("gpu_choice_var", "2");
    // The ID in the window counts from 1 and the table from 0, so "2" names the entry at index 1.
    // Switching to Vulkan keeps the ID but looks it up in the Vulkan table.
    EXPECT_EQ(win.text("quick_gpuname_label"), "Second GPU");
    win.set("runopts_var", "Use Vulkan");
    EXPECT_EQ(win.text("gpuname_label"), "Vulkan dGPU");
    win.set("gpu_choice_var", "All");
    // "All" stands for no single device, so the label is empty.
    EXPECT_EQ(win.text("gpuname_label"), "");

    win.set("gpulayers_var", "");
    // The counter label has three states: an empty entry shows the hint about -1, a number typed
    // by hand shows nothing, and -1 shows an estimate once there is enough to compute one.
    EXPECT_TRUE(win.shown("layercounter_label"));
    EXPECT_EQ(win.text("quick_layercounter_label"), "(Set -1 for Auto)");
    win.set("gpulayers_var", "12");
    EXPECT_FALSE(win.shown("layercounter_label"));
    // With "-1", no GPU memory known and no model: nothing to show.
    win.set("gpulayers_var", "-1");
    EXPECT_FALSE(win.shown("quick_layercounter_label"));
    // A real model file with 8 GB of GPU memory: the estimate with the model's layers.
    MaxMemory = 8000000000LL;
    // The tiny model's header, padded past the size below which nothing is offloaded.
    obxtest::TempDir dir;
    std::string big = dir.file("big.gguf");
    fs::copy_file(obxtest::tiny_model(), big);
    // Growing a file this way fills the new part with zeros and leaves the header at the front
    // intact, so the file still reads as the tiny model while its size passes the minimum by 4096
    // bytes.
    fs::resize_file(big, fitting_min_model_size + 4096);
    win.set("model_var", big);
    auto meta = modelfile_extracted_meta.get();
    // Setting model_var must have filled the extracted metadata by the time set returns. The
    // assertion guards the dereference of scan in the next line.
    ASSERT_TRUE(meta && meta->scan);
    // The total shown is the first scanned number plus 3, so a scan starting with 2 would give "/5
    // Layers)". The search begins at the slash because the estimate to its left is not fixed by
    // this test.
    std::string expect = "/" + std::to_string((*meta->scan)[0] + 3) + " Layers)";
    EXPECT_NE(win.text("layercounter_label").find(expect), std::string::npos) << win.text("layercounter_label");
    // Model and GPU memory are still known here, so it is the backend alone that hides the
    // estimate.
    win.set("runopts_var", "Use CPU");
    EXPECT_FALSE(win.shown("layercounter_label"));
    reset_gpu_tables();
    modelfile_extracted_meta.set(std::nullopt);
}

// The WCAG contrast ratio of two colours as Tk resolves them.
double contrast(LauncherWindow &w, const std::string &a, const std::string &b) {
    // winfo rgb answers with three numbers from 0 to 65535. They are scaled to 0..1, converted
    // from sRGB to linear light, straight-line for very dark values and a power curve above, and
    // summed with weights that add up to 1.
    auto luminance = [&](const std::string &colour) {
        std::istringstream rgb(w.call({"winfo", "rgb", ".", colour}));
        const double weight[3] = {0.2126, 0.7152, 0.0722};
        double l = 0;
        for (double wt : weight) {
            int v = 0;
            rgb >> v;
            double c = v / 65535.0;
            l += wt * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        return l;
    };
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1; black on white gives 1.05 / 0.05 = 21.
    double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Every kind of label reads on both appearances: a contrast of at least 4.5:1
// between the colour it is drawn in and its own fill and the tab behind it, as
// the window has them after the switch. The dark appearance keeps its bright
// green, yellow and red.
TEST(LauncherWindow, LabelsReadOnBothAppearances) {
    NEED_X();
    Window win;
    // The tab's title has no name in ::gui::W, so its path is built from the tab's frame.
    const std::string title = win.w.eval("set gui::tabframe(Hardware)") + ".title";
    struct Kind {
        const char *what;
        std::string label;
        const char *dark; // its colour in the dark appearance; "" for the text colour
    } kinds[] = {
        {"backend count", win.control("backend_count_label"), "#00ff00"},
        {"GPU name", win.control("gpuname_label"), "#ffff00"},
        {"layer estimate", win.control("quick_layercounter_label"), "#ffff00"},
        {"KV warning", win.control("noqkvlabel"), "#ff5555"},
        {"tab title", title, ""},
    };
    // The appearance is switched on a living window, and in both directions overall. A colour
    // fixed when the label was created, and not renewed by the switch, shows up as poor contrast
    // in one of the passes.
    for (const char *mode : {"light", "dark"}) {
        win.w.call({"kit::set_appearance", mode});
        win.w.update();
        for (auto &k : kinds) {
            SCOPED_TRACE(std::string(mode) + " " + k.what);
            // A colour set on the label itself wins over its style's.
            auto colour = [&](const char *option) {
                std::string own = win.w.call({k.label, "cget", option});
                if (!own.empty()) return own;
                // An empty -style means the widget uses its class style, so TLabel is looked up in
                // its place. The frame's style below is resolved in the same way with TFrame.
                std::string style = win.w.call({k.label, "cget", "-style"});
                return win.w.call({"ttk::style", "lookup", style.empty() ? "TLabel" : style, option});
            };
            const std::string fg = colour("-foreground"), fill = colour("-background");
            std::string frame_style = win.w.call({win.w.call({"winfo", "parent", k.label}), "cget", "-style"});
            const std::string tab =
                win.w.call({"ttk::style", "lookup", frame_style.empty() ? "TFrame" : frame_style, "-background"});
            EXPECT_GE(contrast(win.w, fg, fill), 4.5) << fg << " on " << fill;
            EXPECT_GE(contrast(win.w, fg, tab), 4.5) << fg << " on " << tab;
            // The first character tells whether a fixed colour is expected; the tab title has ""
            // and is held to the contrast alone. The braces keep the macro's own if and else from
            // pairing with this if.
            if (std::string(mode) == "dark" && *k.dark) { EXPECT_EQ(fg, k.dark); }
        }
    }
}

TEST(LauncherWindow, LinkedSwitches) {
    NEED_X();
    Window win;
    EXPECT_FALSE(win.shown("smartcontextbox"));
    // The smart context box is offered while context shift is off, and it is hidden at the start
    // because context shift is on.
    win.set("contextshift", "0");
    EXPECT_TRUE(win.shown("smartcontextbox"));
    win.set("contextshift", "1");
    EXPECT_FALSE(win.shown("smartcontextbox"));
    // Context shift depends on fast forward: turning fast forward off also clears context shift,
    // and turning context shift back on raises fast forward again. Both directions are checked,
    // since a link in one direction would allow a contradictory pair.
    win.set("fastforward", "0");
    EXPECT_EQ(win.get("contextshift"), "0");
    EXPECT_EQ(win.get("smartcontext"), "0");
    win.set("contextshift", "1");
    EXPECT_EQ(win.get("fastforward"), "1");

    EXPECT_FALSE(win.shown("noqkvlabel"));
    win.set("quantkv_var", "1");
    // The warning stands for quantised KV without flash attention, so either changing quantkv_var
    // or switching flash attention on can alter it.
    EXPECT_TRUE(win.shown("noqkvlabel"));
    win.set("flashattention", "1");
    EXPECT_FALSE(win.shown("noqkvlabel"));

    EXPECT_FALSE(win.shown("customrope_scale_entry"));
    win.set("customrope_var", "1");
    EXPECT_TRUE(win.shown("customrope_scale_entry") && win.shown("customrope_base_label"));

    // Moving one context slider moves the other; the value label shows the size.
    win.set("context_var", "7");
    for (const char *slider : {"quick_context_slider", "tokens_context_slider"}) {
        // The array entry of a context slider is a list with the slider at index 0 and its value
        // label at index 1. The variable holds a position, not a size: position 7 is shown as
        // 8192.
        std::string value_label = win.w.eval(std::string("lindex $gui::W(") + slider + ") 1");
        EXPECT_EQ(win.w.call({value_label, "cget", "-text"}), "8192") << slider;
        std::string s = win.w.eval(std::string("lindex $gui::W(") + slider + ") 0");
        EXPECT_EQ(win.w.call({s, "get"}), "7") << slider;
    }

    // Horde: the entries follow the box, and the model name comes from the model file.
    EXPECT_FALSE(win.shown("horde_name_entry"));
    win.set("model_var", "/models/My Model (w2).Q4.gguf");
    win.set("usehorde_var", "1");
    EXPECT_TRUE(win.shown("horde_workername_entry"));
    // The name is derived from the path by dropping the directory, the .gguf ending, the space and
    // the brackets, which leaves "MyModelw2.Q4".
    EXPECT_EQ(win.get("horde_name_var"), "MyModelw2.Q4");
    win.set("usehorde_var", "0");
    // A name the user has entered must survive the box being switched off and on; the derived name
    // may not overwrite it.
    win.set("horde_name_var", "mine");
    win.set("usehorde_var", "1");
    EXPECT_EQ(win.get("horde_name_var"), "mine");

    // Image: compressing hides the LoRA items, TAE SD the VAE items; both come back in place.
    std::string lora_cell = win.cell("sdloritem2");
    win.set("sd_quant_var", "1");
    for (int i = 1; i <= 5; i++) EXPECT_FALSE(win.shown("sdloritem" + std::to_string(i)));
    win.set("sd_quant_var", "0");
    for (int i = 1; i <= 5; i++) EXPECT_TRUE(win.shown("sdloritem" + std::to_string(i)));
    EXPECT_EQ(win.cell("sdloritem2"), lora_cell);
    win.set("sd_vaeauto_var", "1");
    EXPECT_FALSE(win.shown("sdvaeitem2"));
    win.set("sd_vaeauto_var", "0");
    EXPECT_TRUE(win.shown("sdvaeitem2"));
}

// The sliders span their values' choices and name them as the window words
// them; the GPU ID boxes offer the GPU IDs, CLBlast's without "All".
TEST(LauncherWindow, SlidersAndGpuBoxesOfferTheirChoices) {
    NEED_X();
    Window win;
    struct Row {
        // slider and value_label are Tcl scripts that yield a widget path, because two of the
        // sliders sit in a list together with their label while the KV slider and its label have
        // names of their own.
        const char *slider, *value_label, *var, *last;
        std::vector<std::pair<const char *, const char *>> shown; // index, text
    } rows[] = {
        {"lindex $gui::W(tokens_context_slider) 0", "lindex $gui::W(tokens_context_slider) 1", "context_var", "23",
         {{"0", "256"}, {"23", "131072"}}},
        {"lindex $gui::W(blas_slider) 0", "lindex $gui::W(blas_slider) 1", "blas_size_var", "7",
         {{"0", "Don't Batch BLAS"}, {"1", "32"}, {"7", "2048"}}},
        {"set gui::W(qkvslider)", "set gui::W(qkvlabel)", "quantkv_var", "2",
         {{"0", "F16 (Off)"}, {"1", "8-Bit"}, {"2", "4-Bit"}}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.var);
        std::string slider = win.w.eval(r.slider), label = win.w.eval(r.value_label);
        // The int() makes "0" and "0.0" compare alike, whichever way the scale reports its limits.
        EXPECT_EQ(win.w.eval("expr {int([" + slider + " cget -from])}"), "0");
        EXPECT_EQ(win.w.eval("expr {int([" + slider + " cget -to])}"), r.last);
        for (auto [index, text] : r.shown) {
            // The same position means different things per slider: 7 is a batch size of 2048 here
            // and a context of 8192 on the context slider. Adding a choice to a slider moves its
            // last position and possibly the positions behind it.
            win.set(r.var, index);
            EXPECT_EQ(win.w.call({label, "cget", "-text"}), text);
        }
    }
    for (std::string p : {"quick_", ""}) {
        // The named control is a frame, and the combo box inside it is its child .e.
        EXPECT_EQ(win.w.call({win.control(p + "gpu_selector_box") + ".e", "cget", "-values"}), "1 2 3 4");
        EXPECT_EQ(win.w.call({win.control("CUDA_" + p + "gpu_selector_box") + ".e", "cget", "-values"}), "1 2 3 4 All");
    }
}

TEST(LauncherWindow, StartupDetectionPicksABackendOnlyWhileUntouched) {
    NEED_X();
    reset_gpu_tables();
    CUDevicesNames.set({"RTX Test", "", "", "", ""});
    MaxMemory = 4000000000LL;
    {
        // The blocks give each case a window of its own, closed before the next one opens, because
        // detection acts on a window whose backend has not been chosen yet.
        Window win;
        win.w.eval("gui::auto_set_backend_gui 0");
        EXPECT_EQ(win.get("runopts_var"), "Use CuBLAS");
        EXPECT_EQ(win.get("gpu_choice_var"), "1");
        EXPECT_EQ(win.text("gpuname_label"), "RTX Test");
    }
    {
        Window win;
        // Same tables as in the first block, so CuBLAS would be picked here too if the earlier
        // choice did not count.
        win.set("runopts_var", "Use Vulkan");
        win.w.eval("gui::auto_set_backend_gui 0");
        EXPECT_EQ(win.get("runopts_var"), "Use Vulkan");
    }
    reset_gpu_tables();
    // The third flag is the one set, and the window counts GPUs from 1, so detection has to arrive
    // at ID "3".
    VKIsDGPU.set({0, 0, 1, 0});
    {
        Window win;
        win.w.eval("gui::auto_set_backend_gui 0");
        EXPECT_EQ(win.get("runopts_var"), "Use Vulkan");
        EXPECT_EQ(win.get("gpu_choice_var"), "3");
    }
    reset_gpu_tables();
}

TEST(LauncherWindow, SaveLoadAndLaunch) {
    NEED_X();
    obxtest::TempDir dir;
    Settings saved_args = args;
    // args is the program's global record. It starts from the defaults here so that leftovers of
    // earlier tests cannot reach the window or the files, and it is put back at the end.
    args = Settings{};
    {
        Window win;
        win.set("runopts_var", "Use Vulkan");
        win.set("gpu_choice_var", "2");
        win.set("context_var", "7");
        win.set("model_var", dir.file("model.gguf"));
        win.set("port_var", "6123");
        win.set("password_var", "secret");
        win.set("sd_quant_var", "1");
        win.set("chatcompletionsadapter_var", "ChatML");
        // The RPC workers as typed into the Network tab's entry.
        std::string rpc_entry = win.w.eval(
            "set r {}; foreach h [winfo children $gui::tabframe(Network)] {"
            " if {[winfo exists $h.e] && [$h.e cget -textvariable] eq {::st::rpc_var}} { set r $h.e } }; set r");
        // The entry has no name in ::gui::W, so the script walks the Network tab and picks the
        // field whose -textvariable is ::st::rpc_var. An empty result means the field is gone or
        // linked to another variable.
        ASSERT_FALSE(rpc_entry.empty());
        // Inserting into the entry, instead of setting the variable, also tests the link between
        // the two.
        win.w.call({rpc_entry, "insert", "0", "127.0.0.1:50052,127.0.0.1:50053"});
        // The Save button with its dialog answering a name without the extension.
        win.w.call({"proc", "tk_getSaveFile", "args", "return " + dir.file("mine")});
        win.w.eval("kit::invoke $gui::W(button_save)");
        json file = json::parse(obxtest::read_file(dir.file("mine.obxs")));
        // The file counts GPUs from 0, so ID "2" in the window is saved as [1]. Likewise the
        // slider position 7 is saved as the size 8192, not as the position.
        EXPECT_EQ(file["usevulkan"], json::array({1}));
        EXPECT_EQ(file["contextsize"], 8192);
        EXPECT_EQ(file["model_param"], dir.file("model.gguf"));
        EXPECT_EQ(file["port_param"], 6123);
        EXPECT_EQ(file["password"], "secret");
        EXPECT_EQ(file["rpc"], "127.0.0.1:50052,127.0.0.1:50053");
        EXPECT_EQ(file["sdquant"], true);
        EXPECT_EQ(file["istemplate"], false);
        struct stat st{};
        ASSERT_EQ(stat(dir.file("mine.obxs").c_str(), &st), 0);
        // The mask strips the file type and leaves the permission bits. The file holds the
        // password as plain text, so its owner alone may read it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A template keeps its name as typed, gets ".obxt" and embeds the adapter file.
        obxtest::write_file(dir.file("adapter.json"), R"({"user_start": "<u>"})");
        win.set("chatcompletionsadapter_var", dir.file("adapter.json"));
        win.w.call({"proc", "tk_getSaveFile", "args", "return " + dir.file("x.OBXT")});
        win.w.eval("gui::obx_export_template");
        // The typed ending is in capitals and does not count as the extension, so ".obxt" is
        // appended and the result is x.OBXT.obxt.
        json tpl = json::parse(obxtest::read_file(dir.file("x.OBXT.obxt")));
        EXPECT_EQ(tpl["istemplate"], true);
        EXPECT_TRUE(tpl["password"].is_null());
        EXPECT_FALSE(tpl.contains("rpc")); // the workers belong to this network
        // The template carries the parsed contents of the adapter file, not its path, so it can be
        // used where that file does not exist.
        EXPECT_EQ(tpl["chatcompletionsadapter"], json({{"user_start", "<u>"}}));
        win.set("chatcompletionsadapter_var", "ChatML");
    }
    {
        // This window offers two backends, so Vulkan stands at another place in the list than when
        // the file was saved. Loading must restore the backend itself and not a list position.
        Window win({"Use CPU", "Use Vulkan"});
        win.w.call({"proc", "tk_getOpenFile", "args", "return " + dir.file("mine.obxs")});
        win.w.eval("kit::invoke $gui::W(button_load)");
        win.w.update();
        EXPECT_EQ(win.get("runopts_var"), "Use Vulkan");
        EXPECT_EQ(win.get("gpu_choice_var"), "2");
        EXPECT_EQ(win.get("context_var"), "7");
        EXPECT_EQ(win.get("port_var"), "6123");
        EXPECT_EQ(win.get("rpc_var"), "127.0.0.1:50052,127.0.0.1:50053");
        EXPECT_EQ(win.get("sd_quant_var"), "1");
        // Shows that loading ran the visibility reactions as well, not just the assignments to the
        // variables.
        EXPECT_TRUE(win.shown("tensor_split_entry"));
        // Launch: the record gets the controls.
        EXPECT_EQ(win.w.eval("gui::guilaunch"), "1");
        // guilaunch reports success with "1" and moves the state to Launched. The controls can
        // still be read after that, which export_into does to fill the record.
        EXPECT_EQ(win.w.state(), LauncherWindow::End::Launched);
        Settings rec;
        win.w.export_into(rec);
        EXPECT_EQ(rec.usevulkan, std::vector<int>{1});
        EXPECT_EQ(rec.contextsize, 8192);
        EXPECT_EQ(rec.port_param, 6123);
        EXPECT_EQ(rec.password, "secret");
        EXPECT_EQ(rec.rpc, "127.0.0.1:50052,127.0.0.1:50053");
        EXPECT_EQ(rec.model_param, dir.file("model.gguf"));
        EXPECT_FALSE(rec.benchmark.has_value());
    }
    {
        // Bad input is answered with a message and the window stays open.
        Window win;
        win.set("model_var", "m.gguf");
        win.set("threads_var", "four");
        // A refused launch returns "0" and leaves the state at Open, so the same window can be
        // corrected and used again, as the lines below do. The message is found in the list kept
        // by the replaced tk_messageBox.
        EXPECT_EQ(win.w.eval("gui::guilaunch"), "0");
        EXPECT_EQ(win.w.state(), LauncherWindow::End::Open);
        EXPECT_NE(win.w.eval("set ::shown_boxes").find("Threads: \"four\" is not a whole number."), std::string::npos);
        win.set("threads_var", "4");
        win.w.eval("gui::guibench");
        EXPECT_EQ(win.w.state(), LauncherWindow::End::Launched);
        Settings rec;
        win.w.export_into(rec);
        // The benchmark button goes the launch way but sets benchmark to "stdout" and leaves
        // launch false; a plain launch leaves benchmark without a value.
        EXPECT_EQ(rec.benchmark, "stdout");
        EXPECT_FALSE(rec.launch);
        EXPECT_EQ(rec.threads, 4);
    }
    {
        // "Allow Launch Without Models": no dialog, and the record says so.
        Window win;
        // Without a model a file dialog would be the expected next step, so the replacement raises
        // an error to make one noticeable.
        win.w.eval("proc tk_getOpenFile {args} { error {no dialog expected} }");
        win.set("nomodel", "1");
        EXPECT_EQ(win.w.eval("gui::guilaunch"), "1");
        Settings rec;
        win.w.export_into(rec);
        EXPECT_TRUE(rec.nomodel);
        // The field has to stay without a value, which is different from an empty path.
        EXPECT_FALSE(rec.model_param.has_value());
    }
    args = saved_args;
}

TEST(LauncherWindow, CommandLineToSettingsFileToLauncherToRecord) {
    NEED_X();
    obxtest::TempDir dir;
    Settings saved_args = args;
    Settings original;
    ASSERT_TRUE(parse_command_line({"--model", "/m/a.gguf", "--usecublas", "lowvram", "1", "mmq", "--contextsize",
                                    "16384", "--gpulayers", "9", "--threads", "5", "--flashattention", "--quantkv",
                                    "1", "--port", "6000", "--lora", "l.bin", "--hordekey", "k", "--hordeworkername",
                                    "w", "--hordemodelname", "ombrel/m", "--hordegenlen", "300", "--hordemaxctx", "2048",
                                    "--sdmodel", "s.gguf", "--sdvaeauto", "--sdthreads", "2", "--sdclipmerges",
                                    "/m/merges.txt.gz", "--adminpassword", "ap", "--multiuser", "3"},
                                   original)
                    .ok);
    // Brings the parsed options into their current form before saving, so that original can be
    // compared with what returns from the window.
    convert_outdated_args(original);
    // save_config_cli and load_config_cli work on the global args, so the settings pass through
    // it. Clearing it between the two makes sure that the values seen afterwards come from the
    // file.
    args = original;
    ASSERT_TRUE(save_config_cli(dir.file("cl.obxs")));
    args = Settings{};
    // Stands for a program started with --showgui and nothing else, so none of the options parsed
    // above count as given at this start. It is cleared again at the end, being global too.
    launch_command_line = {"--showgui"};
    ASSERT_TRUE(load_config_cli(dir.file("cl.obxs")));
    Window win({"Use CPU", "Use CuBLAS"});
    win.w.import_record(args);
    win.w.update();
    EXPECT_EQ(win.get("runopts_var"), "Use CuBLAS");
    EXPECT_TRUE(win.shown("lowvram_box"));
    win.w.eval("gui::guilaunch");
    // The record starts as a copy of the loaded settings. Values that the window does not write
    // are then carried over and still take part in the comparison.
    Settings rec = args;
    win.w.export_into(rec);
    // Comparing as JSON goes through the settings key by key, so a failure names the setting that
    // was lost, and a newly added setting is covered without a change here.
    json a = settings_to_json(original), b = settings_to_json(rec);
    for (auto &[k, v] : a.items())
        if (k != "port") { EXPECT_EQ(v, b[k]) << k; } // the launcher writes the positional port
    EXPECT_EQ(b["port_param"], 5001); // --port is not the port field the launcher shows
    launch_command_line.clear();
    args = saved_args;
}

// For each label on a tab with an entry or box after it on its row: the label's
// text, where its text ends, and where the nearest such field starts (pixels).
const char *const label_fields_tcl = R"tcl(
proc ::label_fields {f} {
    update
    set out {}
    foreach l [winfo children $f] {
        if {[winfo class $l] ne "TLabel" || ![kit::shown $l]} continue
        set row [dict get [grid info $l] -row]
        set end [expr {[winfo x $l] + [font measure kit_font [string trimright [$l cget -text]]]}]
        set next ""
        foreach e [winfo children $f] {
            # Entries and combo boxes sit in frames of a fixed size.
            if {[winfo class $e] ne "Frame" || ![kit::shown $e] || [dict get [grid info $e] -row] != $row} continue
            if {[winfo x $e] > [winfo x $l] && ($next eq "" || [winfo x $e] < $next)} { set next [winfo x $e] }
        }
        if {$next ne ""} { lappend out [list [$l cget -text] $end $next] }
    }
    return $out
}
)tcl";

// No label touches the field after it on its row: on every tab at least 6
// pixels lie between the end of a label's text and the field (scaled with the
// window), at scaling 1.0 and 1.5; and the one-row fields of Loaded Files
// stand in one column.
TEST(LauncherWindow, LabelsKeepClearOfTheirFields) {
    NEED_X();
    Window win;
    // Hidden controls are skipped by the measuring procedure, so these three settings bring the
    // backend, Horde and rope fields into view first.
    win.set("runopts_var", "Use CuBLAS");
    win.set("usehorde_var", "1");
    win.set("customrope_var", "1");
    // Defines ::label_fields in this window's interpreter. It returns triples of label text, x
    // where the text ends and x where the field starts. With a label at 8 whose text is 90 wide
    // and a field at 104, the gap is 104 - 98 = 6, just enough at scaling 1.0.
    win.w.eval(label_fields_tcl);
    const std::vector<std::string> column = {"Text Model:",   "Text Lora:",    "Lora Base:",
                                             "Vision mmproj:", "Vision MaxRes:", "Draft Model:",
                                             "Embeds Model:", "Preload Story:", "SaveData File:"};
    for (const char *scale : {"1.0", "1.5"}) {
        if (std::string(scale) == "1.5") {
            win.w.eval("wm geometry . 870x840");
            // The new size arrives as an event and the rescaling follows it, so the loop keeps
            // handling events for at least 400 ms. The assertion after it stops the test before
            // distances are measured at the wrong scale.
            for (int i = 0; i < 20; i++) {
                win.w.update();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_EQ(win.w.eval("set kit::scale"), "1.5");
        }
        // The required gap grows with the window: 6 pixels at scaling 1.0, 9 at 1.5.
        const int least = std::stoi(win.w.eval("kit::px 6"));
        for (int t = 0; t < 10; t++) {
            // Tab names may contain spaces, as "Quick Launch" does, so the list is taken apart by
            // lindex and not by splitting the text.
            std::string tab = win.w.call({"lindex", win.w.eval("set gui::tabs"), std::to_string(t)});
            win.w.call({"gui::tabbuttonaction", tab});
            std::string fields = win.w.call({"::label_fields", win.w.call({"set", "gui::tabframe(" + tab + ")"})});
            int n = std::stoi(win.w.call({"llength", fields}));
            // Collects the distinct field positions. One element at the end means a single column,
            // and in_column makes sure that the nine labels were all found, since a missing one
            // would not disturb the set.
            std::set<std::string> column_x;
            size_t in_column = 0;
            for (int i = 0; i < n; i++) {
                std::string item = win.w.call({"lindex", fields, std::to_string(i)});
                std::string text = win.w.call({"lindex", item, "0"});
                int end = std::stoi(win.w.call({"lindex", item, "1"})), next = std::stoi(win.w.call({"lindex", item, "2"}));
                SCOPED_TRACE(std::string(scale) + " " + tab + " " + text);
                EXPECT_GE(next - end, least);
                if (tab == "Loaded Files" && std::count(column.begin(), column.end(), text)) {
                    column_x.insert(std::to_string(next));
                    in_column++;
                }
            }
            if (tab == "Loaded Files") {
                EXPECT_EQ(in_column, column.size()) << scale;
                EXPECT_EQ(column_x.size(), 1u) << scale;
            }
        }
    }
}

TEST(LauncherWindow, ResizeScalesTheWindow) {
    NEED_X();
    Window win;
    win.w.eval("wm geometry . 870x840");
    for (int i = 0; i < 20; i++) {
        win.w.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(win.w.eval("set kit::scale"), "1.5");
    // Cuts the position off "870x840+0+0" and checks that rescaling the contents did not change
    // the size the user gave the window.
    EXPECT_EQ(win.w.eval("lindex [split [wm geometry .] +] 0"), "870x840");
    // Tk takes a negative font size as pixels, hence the sign change before comparing.
    EXPECT_EQ(win.w.eval("expr {-[font configure kit_font -size]}"), "18");
    // Hidden controls stay hidden after the visibility reactions rerun.
    EXPECT_FALSE(win.shown("lowvram_box"));
}

TEST(LauncherWindow, ScreenshotsOfEveryTab) {
    NEED_X();
    std::string out = std::string(OBX_BIN_DIR) + "/../test-artifacts";
    fs::create_directories(out);
    // A GPU name to show, in the colour its label has in each appearance.
    reset_gpu_tables();
    CUDevicesNames.set({"RTX Test 3090", "", "", "", ""});
    struct Shot {
        // The suffix keeps the light pictures from overwriting the dark ones of the same scaling.
        const char *appearance, *scale, *suffix;
    } shots[] = {{"dark", "1.0", ""}, {"dark", "1.5", ""}, {"light", "1.0", "_light"}};
    for (auto &shot : shots) {
        // A new window for each shot brings the scaling back to 1.0 and starts from default
        // settings.
        Window win;
        win.w.call({"kit::set_appearance", shot.appearance});
        win.set("runopts_var", "Use CuBLAS");
        win.set("model_var", "/models/example-7b.Q4_K_M.gguf");
        win.set("usehorde_var", "1");
        win.set("quantkv_var", "1");
        win.set("customrope_var", "1");
        if (std::string(shot.scale) == "1.5") {
            win.w.eval("wm geometry . 870x840");
            for (int i = 0; i < 20; i++) {
                win.w.update();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_EQ(win.w.eval("set kit::scale"), "1.5");
        }
        std::vector<std::string> tabs;
        for (int i = 0; i < 10; i++) tabs.push_back(win.w.call({"lindex", win.w.eval("set gui::tabs"), std::to_string(i)}));
        for (size_t i = 0; i < tabs.size(); i++) {
            win.w.call({"gui::tabbuttonaction", tabs[i]});
            std::string name = tabs[i];
            // tolower is undefined for negative values other than EOF, hence the cast to unsigned
            // char. "Loaded Files" at 1.5 ends up as launcher_3_loaded_files_1.5.png.
            for (auto &c : name) c = c == ' ' ? '_' : (char)std::tolower((unsigned char)c);
            std::string file = out + "/launcher_" + std::to_string(i) + "_" + name + "_" + shot.scale + shot.suffix + ".png";
            screenshot(win.w, file);
            // A low floor that catches a missing or nearly empty picture. What the picture shows
            // is left to a person to judge.
            EXPECT_GT(fs::file_size(file), 2000u) << file;
        }
    }
    reset_gpu_tables();
}

// The real program: --showgui opens the window; a script presses Launch and the
// server starts with the port chosen in the window.
TEST(LauncherProgram, ShowguiLaunchStartsTheServer) {
    NEED_X();
    obxtest::TempDir dir;
    int port = obxtest::free_port();
    // The script waits 300 ms so that the window is up and its event loop running, then sets the
    // port, switches the browser off and launches. It reaches the program through
    // OBX_LAUNCHER_SCRIPT.
    obxtest::write_file(dir.file("press.tcl"), "after 300 {set ::st::port_var " + std::to_string(port) +
                                                   "; set ::st::launchbrowser 0; gui::guilaunch}\n");
    obxtest::Process proc({obxtest::bin_dir() + "/ombrel", "--showgui", "--model", obxtest::tiny_model(), "--quiet"},
                          {{"DISPLAY", xvfb_display}, {"OBX_LAUNCHER_SCRIPT", dir.file("press.tcl")}});
    obxtest::HttpResponse r;
    // Polls with 100 ms between tries, so the server has about 30 seconds plus the time of the
    // requests. The loop ends early on a 200, or when the process has died and waiting is
    // pointless.
    for (int i = 0; i < 300 && r.status != 200 && proc.alive(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = obxtest::http("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/extra/version", "", {}, 2);
    }
    EXPECT_EQ(r.status, 200) << proc.log();
    // The port was given in the window and not on the command line, so finding it here shows that
    // the launcher's record reached the server.
    EXPECT_NE(proc.log().find("Please connect to custom endpoint at http://localhost:" + std::to_string(port)),
              std::string::npos)
        << proc.log();
}

// What the X screen shows apart from its empty background, as a PNG file: for
// boxes that live outside the launcher's window.
void screenshot_screen(const std::string &path) {
    // A connection of its own, because the box belongs to another process and this one has no Tk
    // window to go through.
    Display *d = XOpenDisplay(xvfb_display.c_str());
    ASSERT_NE(d, nullptr);
    XWindowAttributes a;
    XGetWindowAttributes(d, DefaultRootWindow(d), &a);
    XImage *img = XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    // The top left pixel is taken as the background, so the corner of the screen must be bare when
    // this is called.
    const unsigned long background = XGetPixel(img, 0, 0);
    // The bounds start inside out, so the first differing pixel sets all four. If none differs, x1
    // stays -1 and the whole screen is saved instead.
    int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            if (XGetPixel(img, x, y) != background) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    if (x1 < 0) x0 = y0 = 0, x1 = a.width - 1, y1 = a.height - 1;
    // Both ends belong to the picture, hence the + 1: columns 100 to 299 make a width of 200.
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    // Filled with 0xff in advance, so the alpha bytes, which the loop does not touch, leave the
    // picture opaque.
    std::string rgba((size_t)w * h * 4, '\xff');
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned long p = XGetPixel(img, x0 + x, y0 + y);
            char *o = &rgba[((size_t)y * w + x) * 4];
            o[0] = (char)((p >> 16) & 0xff);
            o[1] = (char)((p >> 8) & 0xff);
            o[2] = (char)(p & 0xff);
        }
    XDestroyImage(img);
    XCloseDisplay(d);
    obxtest::write_file(path, encode_png(w, h, rgba));
}

// A text model the library cannot load: after Launch, the error box gives the
// library's reason below the path. The box waits for a click; what it says is
// also its line on the terminal.
TEST(LauncherProgram, LoadFailureBoxGivesTheLibrarysReason) {
    NEED_X();
    obxtest::TempDir dir;
    const std::string broken = dir.file("broken.gguf");
    // The file does not begin with the GGUF magic, so the library rejects it at the first check
    // and its reason is known in advance.
    obxtest::write_file(broken, "NOTGGUF: these bytes are no model at all");
    obxtest::write_file(dir.file("press.tcl"), "after 300 {set ::st::port_var " + std::to_string(obxtest::free_port()) +
                                                   "; set ::st::launchbrowser 0; gui::guilaunch}\n");
    obxtest::Process proc({obxtest::bin_dir() + "/ombrel", "--showgui", "--model", broken, "--quiet"},
                          {{"DISPLAY", xvfb_display}, {"OBX_LAUNCHER_SCRIPT", dir.file("press.tcl")}});
    const std::string box = "Error: Could not load text model: " + broken + "\n\n";
    const std::string last_words = "Error: failed to load the model " + broken;
    // Reads the log anew at each call and returns it from the start of the box's text onwards, or
    // an empty string while that has not been printed.
    auto box_text = [&] {
        std::string log = proc.log();
        size_t at = log.find(box);
        return at == std::string::npos ? std::string() : log.substr(at);
    };
    // Waits for the closing line instead of the start of the box. The log may be read halfway
    // through the message, and by then the library's reason, which stands in between, has arrived
    // too.
    ASSERT_TRUE(obxtest::wait_until([&] { return box_text().find(last_words) != std::string::npos; }, 60))
        << proc.log();
    const std::string text = box_text();
    EXPECT_NE(text.find("invalid magic characters"), std::string::npos) << text;
    // The reason has to come before the closing line, which proves it is part of the message and
    // not output that happened to follow.
    EXPECT_LT(text.find("invalid magic characters"), text.find(last_words)) << text;
    // The box itself, for a look.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string out = std::string(OBX_BIN_DIR) + "/../test-artifacts";
    fs::create_directories(out);
    screenshot_screen(out + "/launcher_load_failure_box.png");
    EXPECT_TRUE(proc.alive()); // still showing the box
}

TEST(LauncherProgram, ClosingTheWindowEndsWithCodeZero) {
    NEED_X();
    obxtest::TempDir dir;
    // Destroying the main window from the script has the effect of the user closing it, after 300
    // ms for the window to come up.
    obxtest::write_file(dir.file("close.tcl"), "after 300 {destroy .}\n");
    auto r = obxtest::run({obxtest::bin_dir() + "/ombrel", "--showgui"}, "", 60,
                          {{"DISPLAY", xvfb_display}, {"OBX_LAUNCHER_SCRIPT", dir.file("close.tcl")}});
    // Closing without a launch is a normal way to end, so the exit code is 0 and the output names
    // the user as the cause.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Exiting by user request."), std::string::npos) << r.out;
}

} // namespace
