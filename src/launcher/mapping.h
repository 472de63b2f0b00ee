// The launcher's values (LauncherState) and the two transfers between them and
// the settings record: export_vars (controls to record) and import_vars
// (a settings map to controls). Both work on an abstract value store so that
// they run the same over the window's Tcl variables and over a plain map.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "settings/settings.h"

// One observable value of the launcher: its name, whether it holds a whole
// number (a check box, a slider index) or text, and its value when the window opens.
struct LauncherValue {
    const char *name;
    bool number;
    std::string initial;
};

// Every value of the launcher with its default, in the order of the tables of
// the launcher; the defaults that depend on the machine are filled in.
std::vector<LauncherValue> launcher_state(const std::string &first_backend, int default_threads);

// Choice tables.
extern const std::vector<int> contextsize_values;   // 24 sizes, index 5 is 4096
extern const std::vector<int> blasbatchsize_values; // 8 sizes, index 5 is 512
extern const std::vector<std::string> blasbatchsize_text;
extern const std::vector<std::string> quantkv_text;
extern const std::vector<std::string> backend_choices; // all ten, in table order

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
