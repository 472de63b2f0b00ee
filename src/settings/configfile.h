// Settings files (.obxs) and shareable templates (.obxt): saving the record,
// loading a file at start with the command line winning, and the rewrite of
// the record for an admin reload.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "settings/settings.h"

// The program's own arguments (without the program name), as given on the
// command line; load_config_cli lets an option written here win over the file.
extern std::vector<std::string> launch_command_line;

// Writes the settings record as a settings file, or as a template. An empty
// file name writes nothing. The name gets ".obxs" (".obxt" for a template)
// unless it already ends with it. The file is readable by its owner only.
// Returns false when the file could not be written (the reason is printed).
bool save_config_cli(const std::string &filename, bool template_ = false);

// True when a value names a settings file or template (".obxs", ".obxt", also
// with "?download=true"), compared ignoring case.
bool names_settings_file(const std::string &value);

// The settings-file object with the machine-specific fields reset.
json convert_args_to_template(json savdict);

// Merges a settings file into the record; a field whose option was written on
// the command line (as "--name") keeps the command-line value. For a template
// with no backend chosen, `choose_backend` is called (when given) after the
// "Automatically selecting your backend..." line. Returns false when the file
// cannot be read or does not hold a JSON object (the record is then unchanged).
bool load_config_cli(const std::string &filename, void (*choose_backend)() = nullptr);

// Reads a settings file as UTF-8 (invalid bytes dropped) into a JSON object;
// false with the reason when it cannot be read or holds no JSON object.
bool read_settings_object(const std::string &filename, json &out, std::string &err);

// Settings an admin reload never takes from the new settings.
bool is_protected_setting(const std::string &key);

// Merges a settings map into `rec` for an admin reload, protected settings
// excepted, then turns off every direct mode, the launcher and the browser.
void reload_from_new_args(const json &newargs, Settings &rec = args);

// Reads a settings file and merges it with reload_from_new_args; a file that
// cannot be read or parsed prints "Reload New Config Failed: ..." and changes nothing.
void reload_new_config(const std::string &filename, Settings &rec = args);
