// Why a model load failed, in the engine library's own words. The library's
// load calls answer only yes or no and print their reason on the terminal; the
// program keeps what the library prints during a load so that it can repeat
// the reason where the user looks (the launcher's error box).
#pragma once

#include <functional>
#include <string>

// At most this many of the library's last lines make the reason.
constexpr size_t load_reason_lines = 5;

// Calls `load` (one load call into the engine library) while standard output
// and error pass through the program: everything still reaches where it went
// before, as it comes, and a copy is kept. Returns what `load` returned; when
// that is false, `reason` gets the last lines the library printed
// (last_printed_lines), else it is emptied.
bool load_keeping_reason(const std::function<bool()> &load, std::string &reason);

// The last `lines` lines of what a program printed, joined by line breaks: a
// carriage return starts its line over (a progress counter leaves only its last
// state), blank lines are dropped, invalid UTF-8 bytes too, and each line is
// cut to 300 characters.
std::string last_printed_lines(const std::string &printed, size_t lines);
