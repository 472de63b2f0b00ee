// Program entry and the launch sequence.
#pragma once

// Parses the command line and runs the program; returns the exit status.
int obx_entry(int argc, char **argv);
