// The three passes over the launcher's values that launcher_state, export_vars
// and import_vars run over the table of mapping.cpp: making the values with
// their initial texts, writing them into a record patch, filling them from a
// settings map. In each pass, the plain copy of one settings field, whose
// control, initial text, choices and conversions follow that field's row of
// the option table and its default value.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "launcher/mapping.h"

namespace value_passes {

// What every pass reads: the default thread count, and the record's default
// values as a settings map of every field, with that count.
struct Defaults {
    explicit Defaults(int default_threads);
    int threads;
    json record;
};

// Making the values with their initial texts.
struct Show {
    const Defaults &d;
    std::string first_backend;
    std::vector<LauncherValue> values;

    void add(const char *var, Control control, std::string initial, std::vector<std::string> choices = {});
    // The value as a plain copy of `field`.
    void copy(const char *var, const char *field);
};

// Writing the values into a record patch. A text that does not convert throws
// LauncherInputError, which names the value by its label.
struct Out {
    LauncherVars &vars;
    const Defaults &d;
    json patch = json::object();

    std::string get(const char *var) { return vars.get(var); }
    bool ticked(const char *var) { return get(var) == "1"; }
    int whole(const char *var);
    double decimal(const char *var);
    // A list of numbers: cut at "," when there is one, else at each blank.
    json numbers(const char *var);
    [[noreturn]] void bad(const char *var, const char *wanted);
    // Puts a field by name; a name the option table lacks is a std::logic_error.
    void put(const char *field, json value);
    // The value as a plain copy of `field`: its text converted to the field's type.
    void copy(const char *var, const char *field);
};

// When an import takes a plain copy's value from the settings map, and what it
// does otherwise. "Set" is In::set.
enum class Take {
    truth,              // 1 when the field is set, else 0
    if_present,         // the value when the map holds the field (none is ""); else unchanged
    if_set,             // the value when the field is set; else unchanged
    present_or_initial, // the value when present and not none; else the initial text
    set_or_initial,     // the value when the field is set; else the initial text
};

// An import that meets a value the launcher cannot show stops there.
struct ImportStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Filling the values from a settings map.
struct In {
    LauncherVars &vars;
    const json &m;
    const Defaults &d;

    const json *value(const char *field) const; // nullptr when the map lacks it
    // Present with a value that reads as true (is_truthy: an empty text does not).
    bool set(const char *field) const;
    std::string val(const char *field) const;
    std::vector<std::string> items(const char *field) const;
    void to(const char *var, const std::string &text) { vars.set(var, text); }
    // The initial text of a plain copy of `field`.
    std::string initial(const char *field) const;
    // The value as a plain copy of `field`, taken as `take` says. A slider's
    // value that is not among its choices throws ImportStop.
    void take(const char *var, const char *field, Take take);
};

// One row of the table: the values it shows, what it writes into the record
// patch, and what an import sets.
struct Rule {
    std::function<void(Show &)> show;
    std::function<void(Out &)> out;
    std::function<void(In &)> in;
};

// The table (mapping.cpp): every value, in the order an import fills them.
const std::vector<Rule> &rules();

// A settings value as the text a value holds: 4096 becomes "4096", 3.0 "3.0",
// true "1", none "".
std::string text_of(const json &v);

// The items of a list as texts joined by ","; "" for anything else.
std::string joined(const json &v);


} // namespace value_passes
