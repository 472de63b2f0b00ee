// The settings record: one typed field per command-line option (options.def),
// plus the keys of a settings file that no option defines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

using Bool = bool;
using Int = int;
using Real = double;
using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;
using RealList = std::vector<double>;
using OptTextList = std::optional<std::vector<std::string>>;
// A list of texts whose empty value a settings file holds as empty text (the
// post-load command).
struct TextListOrEmpty : TextList {
    using TextList::TextList;
};
using OptIntList = std::optional<std::vector<int>>;
using OptRealList = std::optional<std::vector<double>>;

int get_default_threads();

struct Settings {
#define OPT(field, Type, def, ...) Type field = def;
#include "settings/options.def"
#undef OPT
    bool istemplate = false;
    json extra = json::object(); // keys from a settings file that no option defines, in file order
};

// The settings record of this process (installed by the launch sequence).
extern Settings args;

// True when the record names no model of any kind and nomodel is off.
bool no_model_chosen(const Settings &s);

// The record as a settings-file object: every field in table order, then
// "istemplate", then the carried unknown keys. Absent values are null, except
// for "rpc", which is left out unless set.
json settings_to_json(const Settings &s);

// Fills fields from a settings-file object; keys that no field has go to `extra`.
// Values of a near type are converted (a number for a text, one text for a list);
// a value that cannot be converted leaves the field as it was.
void settings_update_from_json(Settings &s, const json &obj);

// Rewrites legacy fields in place (on the record or on a plain settings map)
// and returns the same object. Throws std::invalid_argument when an entry read
// as a whole number is not one.
Settings &convert_outdated_args(Settings &s);
json &convert_outdated_args(json &map);

// Outcome of a command-line parse.
struct ParseResult {
    bool ok = false;
    int exit_code = 0;   // 0 for --help, 2 for an error
    std::string output;  // help screen, or usage line plus error line
};

// Parses the program arguments (without the program name) into `out`.
ParseResult parse_command_line(const std::vector<std::string> &argv, Settings &out);

// Parses and, on a usage error or -h, prints and exits like the command line does.
Settings parse_args_or_exit(const std::vector<std::string> &argv);

std::string help_text();
std::string usage_text();

// Exposed for tests: the default thread count for a processor count and description.
int default_threads_for(int cpu_count, const std::string &cpu_description, std::string *note = nullptr);
