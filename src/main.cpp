/*
 * Hands the command line to obx_entry and returns its result.
 */
#include "launch/launch.h"

int main(int argc, char **argv) { return obx_entry(argc, argv); }
