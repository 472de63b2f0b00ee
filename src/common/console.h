// Console output shared by every subsystem: the importance-levelled printer,
// the fatal exit, and silencing standard output for the one-shot prompt.
#pragma once

#include <atomic>
#include <string>

// Horde worker error counter; 999 means the program is ending.
extern std::atomic<int> exitcounter;

// The levels utfprint follows: the debugmode and quiet settings in force. The
// launch sequence keeps them equal to the settings record whenever it changes them.
extern std::atomic<int> console_debugmode;
extern std::atomic<bool> console_quiet;
extern std::atomic<bool> console_foreground; // bring the terminal to the front on each job

// Prints a line with an importance: 0 debug, 1 detail (hidden when quiet or for
// a horde worker), 2 always. Long texts are cut (32000 code points, 64000 in
// debug mode) with a note of how much was cut.
void utfprint(const std::string &text, int importance = 2);

// Writes a text as it is, with no line end added and nothing cut: prompts,
// dumps, help texts and the one-shot answer. On standard error when asked.
void console_write(const std::string &text, bool to_stderr = false);

// Prints a line on standard error, nothing cut: the request log and error reports.
void errprint(const std::string &line);

// Prints the message and ends the process with the code (exitcounter set to 999 first).
// Once a message box is installed (the launcher was used), the message goes there.
[[noreturn]] void exit_with_error(int code, const std::string &message, const std::string &title = "Error");
void set_fatal_message_box(void (*box)(const std::string &title, const std::string &message));

// Redirects standard output and error (file descriptors 1 and 2, so output of
// the engine library goes too) to the null device, and back.
void suppress_stdout();
void restore_stdout();

// Brings the terminal window to the foreground (Windows only; a no-op elsewhere).
void bring_terminal_to_foreground();
