// The server's WebSocket connections: the upgrade of a GET request, and one
// thread that keeps every upgraded connection, sends them the messages queued
// for their client id (or for all), and reads what the clients send (only
// control frames matter: ping is answered, close ends the connection; wslay
// does the framing). Bounded: a number of connections, the unsent bytes of
// each (a client that stops reading is dropped), the size of a message read.
#pragma once

#include <cstddef>
#include <string>

class ObxServerRequestHandler;

constexpr size_t websocket_max_connections = 64;
constexpr size_t websocket_max_unsent_bytes = 1u << 20;
constexpr size_t websocket_max_message = 64u << 10;
constexpr size_t websocket_max_outbox = 4096; // messages waiting for the thread

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(const std::string &key);

// Answers a GET that opens a WebSocket: the 101 answer, then the connection
// leaves the handler (its Conn is left empty) for the WebSocket thread, under
// `client_id`, with `greeting` as its first message. A request that is no
// WebSocket handshake is answered 400, one beyond the connection limit 503.
void websocket_upgrade(ObxServerRequestHandler &h, const std::string &client_id, const std::string &greeting);

// Queues a text message for every connection of a client id / for every connection.
void websocket_send(const std::string &client_id, std::string text);
void websocket_broadcast(std::string text);

// Open connections.
size_t websocket_connections();
