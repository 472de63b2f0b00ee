// The ComfyUI prompt queue. A submission is answered at once; its prompt
// waits in order, each holding a place of the server's queue (the same places
// and busy lock every engine job takes, so the queue is bounded as the
// server's is), and one worker thread runs the prompts one after the other
// under the busy lock. While a prompt runs, its client hears on its WebSocket
// what ComfyUI tells: execution_start, execution_cached, executing (the
// sampler, then the save node, then null), progress (the sampling step),
// executed (the save node's images), then execution_success, or
// execution_error / execution_interrupted; every client hears "status"
// (queue_remaining) when the queue changes. Finished prompts go to the
// history with their images; the latest image is also what the fixed prompt
// id of the old routes names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/comfyui_history.h"
#include "server/comfyui_workflow.h"

struct ComfySubmission {
    ComfyRequest job;
    std::string client_id; // who hears its messages ("" nobody)
    json extra_data = json::object();
    bool front = false; // ahead of the waiting prompts
};

struct QueuedPrompt {
    std::string prompt_id;
    long long number; // its place in the queue's order (negative: put in front)
};

// Queues a prompt; nothing when no queue place is free. The latest image is
// emptied until a prompt finishes with one.
std::optional<QueuedPrompt> comfy_queue_prompt(ComfySubmission s);

// {"queue_running": [...], "queue_pending": [...]}, each prompt as
// [number, prompt id, graph, extra_data, [save node id]].
json comfy_queue_lists();
// Prompts waiting or running.
int comfy_queue_remaining();
// {"status": {"exec_info": {"queue_remaining": n}}}
json comfy_status();
// Removes waiting prompts (all of them, or those with these ids); a running one stays.
void comfy_queue_clear();
void comfy_queue_delete(const std::vector<std::string> &ids);
// Asks the running prompt (any, or the one with this id) to stop through the
// engine's abort; false when no such prompt runs.
bool comfy_interrupt(const std::string &prompt_id);

ComfyHistory &comfy_history();
// The PNG of the latest submission: "" from its submission until it finishes
// with an image (what the old routes' fixed prompt id and file name give).
std::string comfy_latest_image();

// A new random prompt or client id: 122 random bits as a version 4 UUID.
std::string comfy_random_id();
