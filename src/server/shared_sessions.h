// The small remote stores of the browser client and their endpoints: the
// shared ("multiplayer") story edited in turns by several browsers, the
// numbered save slots kept in the save data file, and the preloaded story.
// Each store has its own mutex; no route here takes the busy lock.
#pragma once

#include <string>
#include <utility>

#include "common/json.h"
#include "server/handler.h"

// An answer: HTTP status and JSON body.
using SessionAnswer = std::pair<int, json>;

// Shared story.
bool get_multiplayer_idle_state(const std::string &userid);
json multiplayer_status(const std::string &body);
std::string multiplayer_getstory();
SessionAnswer multiplayer_setstory(const std::string &body);
// Starts the shared story afresh (turns 1/1, no story); for tests and new engine processes.
void multiplayer_reset();

// Save slots (the store is savedata_obj, the file args.savedatafile).
json savedata_list();
json savedata_load(const std::string &body);
SessionAnswer savedata_save(const std::string &body);

// Endpoints.
void serve_preloadstory(ObxServerRequestHandler &h);
void serve_multiplayer_status(ObxServerRequestHandler &h);
void serve_multiplayer_getstory(ObxServerRequestHandler &h);
void serve_multiplayer_setstory(ObxServerRequestHandler &h);
void serve_data_list(ObxServerRequestHandler &h);
void serve_data_load(ObxServerRequestHandler &h);
void serve_data_save(ObxServerRequestHandler &h);
