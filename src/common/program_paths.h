// Where the program lives: its directory (links resolved, or as invoked),
// which the engine builds, the bundled adapters and the startup files are
// looked up in.
#pragma once

#include <string>

// Remembers how the program was invoked (argv[0]), for getabspath. Tests and
// copied layouts may also point the program directory somewhere else.
void set_program_invocation(const std::string &argv0);
void set_program_directory(const std::string &dir);

// Program directory with links resolved / as invoked; file_exists looks in the first.
std::string getdirpath();
std::string getabspath();
bool file_exists(const std::string &name);
