// The launcher's values (LauncherState) and the two transfers between them and
// the settings record: export_vars (controls to record) and import_vars
// (a settings map to controls). Both work on an abstract value store so that
// they run the same over the window's Tcl variables and over a plain map.
// The values and their rules are the table of mapping.cpp; value_passes.cpp
// runs it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

struct Settings; // settings/settings.h

// The control a value is shown with. A check box holds 1 or 0 (or a number
// that ticks it), a slider the index of one of its choices, an entry or a
// combo box its text.
enum class Control { check, entry, slider, combo };

// One observable value of the launcher.
struct LauncherValue {
    std::string name;
    Control control;
    std::string initial;              // its text when the window opens
    std::vector<std::string> choices; // a slider's or combo box's values, as texts
};

// Every value of the launcher with its control, initial text and choices; those
// of the values that copy a settings field come from the option table, and the
// ones that depend on the machine are filled in.
std::vector<LauncherValue> launcher_state(const std::string &first_backend, int default_threads);

// The backend choices, all ten, in the order of the presets box.
extern const std::vector<std::string> backend_choices;

// The family of a backend choice: "cpu", "cuda", "vulkan" or "clblast" ("" for
// a text that is no choice). It decides which GPU controls the window shows.
const char *backend_family(const std::string &choice);

// The values behind the window: the window's Tcl variables or, in tests, a map.
// set() fires the value's observers.
struct LauncherVars {
    virtual ~LauncherVars() = default;
    virtual std::string get(const std::string &name) = 0;
    virtual void set(const std::string &name, const std::string &value) = 0;
    virtual bool available(const std::string &backend_choice) = 0;
    // Runs a named reaction (the model-file estimate, the template backend pick).
    virtual void react(const std::string &reaction) = 0;
    // Marks an import in progress (the model-file reaction waits for its end).
    virtual void importing(bool on) = 0;
};

// A text in an entry that the record cannot take; the message names the field.
struct LauncherInputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes the values into the record. Throws LauncherInputError at the first
// field whose text does not convert, and then leaves the record as it was.
// With `embedded` (a template export), an adapter or preloaded story that names
// a readable JSON file is also put there by field name, as its parsed content.
void export_vars(LauncherVars &vars, Settings &rec, int default_threads, json *embedded = nullptr);

// Fills the values from a settings map. An entry that is not among the choices
// stops the import with its message printed; the flag is cleared either way.
void import_vars(LauncherVars &vars, json map, int default_threads);
