// Chat adapters: loading the chatcompletionsadapter setting into the adapter in
// force (chatcompl_adapter, kept with the engine bridge) or an AutoGuess list,
// and picking from that list by the model's chat template.
#pragma once

#include <string>

#include "common/json.h"
#include "common/locked.h"

// The AutoGuess list when one was loaded (a JSON array), else null.
extern Locked<json> chatcompl_adapter_list;

// What a setting resolves to, before anything is put in force.
struct AdapterSource {
    bool ok = false;
    json value;        // the parsed object or list when ok
    std::string path;  // absolute path of the file read, empty for inline values
    std::string error; // the parser's complaint, when there is one
};

// Resolves the setting: a path to an existing file; a name of a file in
// adapter_dir (".json" appended when missing, only the last path component
// used); an inline object literal (strings may be single-quoted); or an
// object given as it is. Only an object or a list counts as a success.
AdapterSource read_chat_adapter_setting(const json &setting, const std::string &adapter_dir);

// The "obx_adapters" folder of the program directory.
std::string standard_adapter_dir();

// Loads the setting into chatcompl_adapter / chatcompl_adapter_list with the
// console messages of the launch sequence. An empty or null setting clears
// both and prints nothing. Never fails: a bad setting only prints a warning.
void load_chat_adapter(const json &setting, const std::string &adapter_dir = standard_adapter_dir());

// The first entry of an AutoGuess list whose "search" texts all occur in the
// template, or null. Nothing matches an empty template.
json find_autoguess_entry(const json &list, const std::string &chat_template);

// After the text model has loaded: when an AutoGuess list is loaded, puts the
// adapter of the entry matching the template in force, printing its name, or
// prints the Alpaca fallback message. Does nothing without a list.
void autoguess_chat_adapter(const std::string &chat_template);

// The loaded model's chat template from the engine library, UTF-8 with
// undecodable bytes dropped; empty without a bound library.
std::string model_chat_template();
