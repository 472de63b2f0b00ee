// The ComfyUI-shaped routes, each also under "/api/": the system record, the
// node catalogue, checkpoints, prompt submission and queue status ("/prompt"),
// the queue ("/queue"), "/interrupt", the history, "/view", "/upload/image"
// and the WebSocket "/ws". None of them waits for the busy lock: a prompt is
// queued and answered at once (comfyui_queue.h). They take the password rule
// of the image routes: none.
#pragma once

#include "server/handler.h"

// GET
void serve_comfy_system_stats(ObxServerRequestHandler &h);
void serve_comfy_object_info(ObxServerRequestHandler &h);
void serve_comfy_checkpoints(ObxServerRequestHandler &h);
// {"exec_info": {"queue_remaining": n}}
void serve_comfy_prompt_status(ObxServerRequestHandler &h);
void serve_comfy_queue(ObxServerRequestHandler &h);
// "/history" (?max_items=n): the fixed prompt id's entry, then the finished
// prompts, oldest first; "/history/{id}": that prompt's entry, {} while it is
// unknown or not finished.
void serve_comfy_history(ObxServerRequestHandler &h);
// "?filename=...&type=...": a finished prompt's image by its file name, an
// upload with type "input" (404 when there is none); any other name gives the
// latest image (empty when there is none). Nothing is read from disk.
void serve_comfy_view(ObxServerRequestHandler &h);
// "?clientId=...": the client's WebSocket; a client without an id gets a new
// one in the first "status" message ("sid").
void serve_comfy_ws(ObxServerRequestHandler &h);

// POST
// A prompt submission: {"prompt": graph, "client_id", "extra_data", "front"}.
// Answers {"prompt_id", "number", "node_errors": {}} at once; 400 with
// {"error", "node_errors"} for a prompt that cannot run, 503 without an image
// model or when the queue is full.
void serve_comfy_prompt(ObxServerRequestHandler &h);
// {"clear": true} or {"delete": [ids]} on the waiting prompts / on the history.
void serve_comfy_queue_edit(ObxServerRequestHandler &h);
void serve_comfy_history_edit(ObxServerRequestHandler &h);
// Stops the running prompt ({"prompt_id": id} names which).
void serve_comfy_interrupt(ObxServerRequestHandler &h);
// A multipart form with the field "image": {"name", "subfolder": "", "type": "input"}.
void serve_comfy_upload_image(ObxServerRequestHandler &h);
