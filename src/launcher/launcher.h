// The graphical launcher: the settings window on Tk, its lifecycle from
// opening to Launch or close, and the message boxes the rest of the program
// may show once the launcher has been used.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

// What the launcher needs from the launch sequence.
struct LauncherHooks {
    // Loads the settings file that model_param names (downloading an address
    // first) into the record, or ends the program when it cannot.
    std::function<void()> open_settings_file;
};

// Runs the launcher on the calling thread: returns with the settings record
// filled, or ends the process (closed window, no model chosen, no backend).
// Throws std::runtime_error when no window can be made (no display, no Tk).
void show_gui(const LauncherHooks &hooks);

// Prints "{title}: {message}", then shows an error box when a display is there.
void show_gui_msgbox(const std::string &title, const std::string &message);

// Prints "{title}: {message}" and asks yes or no; none when no box can be shown.
std::optional<std::string> show_gui_yesnobox(const std::string &title, const std::string &message);

// The launcher window on its own Tcl interpreter. show_gui runs one; tests
// open one, drive it through Tcl and read the record it fills.
class LauncherWindow {
  public:
    struct Options {
        std::vector<std::string> runopts; // backend choices whose engine library is present
        bool detect = true;               // start GPU discovery in the background
        bool macos = false;
    };
    enum class End { Open, Closed, Launched };

    explicit LauncherWindow(const Options &options); // throws std::runtime_error
    ~LauncherWindow();
    LauncherWindow(const LauncherWindow &) = delete;
    LauncherWindow &operator=(const LauncherWindow &) = delete;

    // Evaluates Tcl in the window's interpreter; throws std::runtime_error on a Tcl error.
    std::string eval(const std::string &script);
    // Calls one Tcl command with its arguments, each passed as one word.
    std::string call(const std::vector<std::string> &words);
    // Handles every pending event, idle callbacks included.
    void update();
    // Runs the event loop until Launch or close.
    End run();
    End state();

    // Fills the controls from the record (import_vars over its settings map).
    void import_record(const Settings &rec);
    // Writes the controls into the record (export_vars), with "Run Benchmark"'s
    // benchmark field; throws LauncherInputError on a field that does not convert.
    void export_into(Settings &rec);

    void *tcl_interp(); // the Tcl_Interp, for tests
    void wait_detection(); // joins the start-up GPU discovery

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
