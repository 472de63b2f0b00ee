// The listening sockets (IPv4, and IPv6 when the host has it), optional TLS,
// the fixed pool of server threads and the browser opener.
#pragma once

#include <string>

constexpr int server_pool_size = 24;   // threads, and the listen backlog of each socket
constexpr int server_pool_ipv4 = 16;   // threads on IPv4 when both families are up

// Starts the pool on (addr, port) and supervises it; ends the process with
// status 0 on an interrupt or when any server thread's loop ends.
[[noreturn]] void RunServerMultiThreaded(const std::string &addr, int port);

// What start_server_pool managed to set up.
struct ServerPool {
    bool ipv4 = false; // bound and listening
    bool ipv6 = false;
    bool tls = false;
    std::string bind_error; // the system's reason when the IPv4 socket could not be bound
};

// Opens and binds the sockets and starts the 24 threads (steps 1-6 of the
// start-up), then returns. The threads end the process when their loop ends.
ServerPool start_server_pool(const std::string &addr, int port);

bool is_port_in_use(int portNum);
bool is_ipv6_supported();

// Opens the address in the user's browser; prints failedmsg and a hint when it cannot.
void LaunchWebbrowser(const std::string &target_url, const std::string &failedmsg);
