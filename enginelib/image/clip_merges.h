// Where the image engine's CLIP merges table comes from, and reading it. The
// sources, in the order they are asked: the checkpoint's own (GGUF
// "tokenizer.ggml.merges"); the file the program named (sd_set_clip_merges);
// clip_merges.txt beside the program; the copy of CLIP's published table that
// the program downloads beside itself (OBX_CLIP_MERGES_DOWNLOAD_FILE).
#pragma once

#include <string>
#include <vector>

class Checkpoint;

// File name of a merges table the user places beside the program.
constexpr const char *kClipMergesFile = "clip_merges.txt";

// The table file the program named; empty: look as usual. It holds for
// every later load. Callers serialise it with the loads (the job lock).
void set_clip_merges_file(const std::string &path);

enum class MergesLookup {
    found,   // merges holds the table
    missing, // no source has one; err says where it looked
    failed,  // a file was there but could not be read; err says why
};

// The first table of the sources above; executable_path is the program's
// folder (the current one when empty).
MergesLookup find_clip_merges(const Checkpoint &ck, const std::string &executable_path,
                              std::vector<std::string> &merges, std::string &err);

// Reads a merges table file, one entry per line, plain or gzip-compressed.
bool read_merges_file(const std::string &path, std::vector<std::string> &merges, std::string &err);
