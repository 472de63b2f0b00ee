// Whole-file writes that never leave a truncated file behind: the data goes to
// a temporary file beside the target, is flushed to disk, and then renamed
// over the target in one step.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

// Writes `data` to `path` with permission bits `mode` (applied also when the
// file already exists). Returns false and fills *err when it fails; the old
// file, if any, is then left as it was.
bool write_file_atomic(const std::string &path, const std::string &data, mode_t mode = 0644,
                       std::string *err = nullptr);

// Removes the temporary files write_file_atomic left beside `path` when the
// process was killed during a write (exactly its naming: the file name, ".tmp"
// and six letters or digits). Returns the paths removed.
std::vector<std::string> remove_stale_atomic_temps(const std::string &path);

// Reads a whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string &path, std::string &out);
