// Model layers on other machines: llama.cpp's RPC backend, with each worker
// reached through a local relay that turns a lost worker into an error.
#pragma once

#include <string>

// The workers the next model load places layers on: a comma-separated
// "host:port" list, empty for none. False, after a message naming the entry,
// when one is not HOST:PORT.
bool rpc_set_servers(const char *list);

// Registers the workers rpc_set_servers named as ggml devices, before the
// model loads; the layer count and tensor split then place layers on them as
// on local GPUs. True when none are named. False, after a message naming the
// worker, when one cannot be reached or speaks another protocol version.
bool rpc_add_servers();

// True once a registered worker has stopped answering: the layers it held are
// gone, and every later generation fails with rpc_lost_message().
bool rpc_worker_lost();
std::string rpc_lost_message();
