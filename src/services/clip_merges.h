// CLIP's published BPE merges table, fetched once into the program folder for
// image checkpoints that carry none: its pinned address and digest, and the
// fetch with its check. The image engine's start asks for it (through the
// hook the launch sequence installs) only when a load failed for want of a
// table.
#pragma once

#include <string>

// Downloads the table into the program folder as the file the engine library
// looks for last (OBX_CLIP_MERGES_DOWNLOAD_FILE, kept gzipped as published)
// and checks its SHA-256. True when the checked file is in place. A file that
// does not match the digest is deleted; every failure says so on the console
// together with the address to fetch the table by hand.
bool fetch_clip_merges();
