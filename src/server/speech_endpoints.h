// The speech routes: "/api/extra/tts", "/v1/audio/speech" and "/tts_to_audio"
// answered with an audio file (a WAV unless "response_format" names another,
// speech_formats.h), and the voice lists and settings of the XTTS-shaped
// interface ("/speakers_list", "/speakers", "/get_tts_settings",
// "/set_tts_settings").
#pragma once

#include "common/json.h"
#include "server/handler.h"

// Serves one admitted speech request (the busy lock is held, the password
// checked and the body parsed into `request`).
void serve_speech(ObxServerRequestHandler &h, const json &request);

void serve_speakers_list(ObxServerRequestHandler &h);
void serve_speakers(ObxServerRequestHandler &h);
void serve_get_tts_settings(ObxServerRequestHandler &h);
void serve_set_tts_settings(ObxServerRequestHandler &h);
