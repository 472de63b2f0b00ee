// Model layers on other machines: llama.cpp's RPC backend, with each worker
// reached through a local relay that turns a lost worker into an error.
#pragma once

#include <string>

// Registers every worker of a comma-separated "host:port" list as a ggml
// device, before the model loads; the layer count and tensor split then place
// layers on them as on local GPUs. False, after a message naming the worker,
// when one cannot be reached or speaks another protocol version.
bool rpc_add_servers(const char *list);

// True once a registered worker has stopped answering: the layers it held are
// gone, and every later generation fails with rpc_lost_message().
bool rpc_worker_lost();
std::string rpc_lost_message();
