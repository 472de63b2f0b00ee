// Remote tunnel: makes the local HTTP service reachable from the internet
// through a quick tunnel of the cloudflared tool. The tool is downloaded on
// first use, checked against the SHA-256 digest pinned for its release before
// it is ever made executable or run, started pointed at our port, and the
// public address it announces is printed and put into the shared map.
#pragma once

#include <string>

#include "common/global_memory.h"

// The tool of this platform: the release asset, the file kept in the working
// directory, the command that starts it and the start-up line.
struct TunnelTool {
    std::string asset, file, command, starting_line;
    bool archive = false; // a .tgz unpacked into "cloudflared"
};
TunnelTool tunnel_tool_for_platform();

// Starts the tunnel thread, which fetches and verifies the tool and then runs
// it; returns at once, so the download never holds the server's start.
// Failures print "Remote Tunnel Failed!" and the reason.
void setuptunnel(GlobalMemory *global_memory, bool has_sd);

// Stops the tool (the program's end does this by itself: the tool dies with
// the thread that started it) and waits until the tunnel threads have ended.
void stop_tunnel();

// The first quick-tunnel address in a line of the tool's output, or "".
std::string find_tunnel_address(const std::string &line);
