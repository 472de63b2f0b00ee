// The start-up rules for the model files named in the settings record: whether
// a configured file is there (or may be skipped), its absolute path, the
// display name made from it, and the line that reports a load.
#pragma once

#include <string>

bool path_exists(const std::string &p);
std::string absolute_path(const std::string &p); // normalised; the value itself when it cannot be made absolute
std::string stem_of(const std::string &p);        // the file name without folder and last extension

// A configured file: true when it exists; when it is missing, either skipped
// (with the ignoremissing setting: the note, if any, is printed and false
// returned so the caller clears the setting) or the end of the start (exit 2
// with `fatal`).
bool model_file_present(const std::string &path, bool ignore_missing, const std::string &ignore_note,
                        const std::string &fatal);

// The display name of a model file: its cleaned stem.
std::string model_display_name(const std::string &path);

// Prints "Load {what} OK: True" (or False).
void report_model_load(const std::string &what, bool ok);
