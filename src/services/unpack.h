// Bundle unpack and cleanup: copying the program's own files (the program,
// engine libraries, pages, adapters) into a folder of the user's choice, and
// removing extraction folders that earlier runs of a self-extracting start
// left behind in the temporary folder.
#pragma once

#include <functional>
#include <string>

enum class UnpackNotice { info, warning, error };
// Shows one message: the console variant prints it, the launcher shows a box.
using UnpackReporter = std::function<void(UnpackNotice kind, const std::string &title, const std::string &message)>;

// Copies every entry of the program folder into destpath, which must be an
// existing, empty folder outside the program folder. Without a reporter the
// messages are printed.
void unpack_to_dir(const std::string &destpath, const UnpackReporter &report = {});

// Name prefix of the extraction folders a self-extracting start makes.
extern const char *const extract_prefix;

// Removes stale extraction folders beside the program's own one; does nothing
// unless the program runs from an extraction folder. Throws when the
// temporary folder cannot be listed.
void delete_stale_extract_dirs();
// The same for a given own folder, with folder ages measured at `now`
// (seconds since the epoch).
void delete_stale_extract_dirs_beside(const std::string &own_dir, double now);
