// The transcription routes, "/api/extra/transcribe" and OpenAI's
// "/v1/audio/transcriptions": a JSON body or a multipart file upload,
// answered in the "response_format" asked for (transcript_formats.h).
#pragma once

#include "common/json.h"
#include "server/handler.h"

// The request of a transcription body that is not JSON: the multipart upload
// as {"audio_data": file, "prompt", "language", "response_format"}, or false
// when it holds no file.
bool transcribe_request_from_upload(const ObxServerRequestHandler &h, json &request);

// Serves one admitted transcription request (the busy lock is held, the
// password checked and the body read into `request`).
void serve_transcribe(ObxServerRequestHandler &h, const json &request);
