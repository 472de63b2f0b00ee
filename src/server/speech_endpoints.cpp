// The speech routes: the engine call and the answer in the format asked for,
// and the fixed voice lists and settings that XTTS-shaped clients ask for.
#include "server/speech_endpoints.h"

#include <chrono>
#include <thread>

#include "common/base64.h"
#include "common/console.h"
#include "engine/loaded_models.h"
#include "engine/speech.h"
#include "server/client_watch.h"
#include "server/speech_formats.h"

void serve_speech(ObxServerRequestHandler &h, const json &request) {
    // The refusals for a missing model and an unknown format come before the engine call, so such
    // a request costs no generation.
    if (ttsmodelpath.empty()) {
        h.send_route_error(
            503, "No TTS model loaded; start the server with --ttsmodel and --ttswavtokenizer to use this route.",
            "service_unavailable");
        return;
    }
    const SpeechFormat *format = speech_format_of(request);
    if (!format) {
        h.send_route_error(400, "Unknown response_format; use wav, mp3, flac, opus or pcm.", "bad_input");
        return;
    }
    try {
        // A failed or stopped generation answers an empty body; a hang-up stops it.
        std::string b64;
        // The lambda hands its result back through the captured b64, which is read once
        // run_watching_client has returned.
        run_watching_client(h, [&] { b64 = tts_generate(request); });
        std::string audio;
        try {
            // Text that is not valid base64 counts as no audio, which speech_answer_bytes turns
            // into an empty answer with status 200.
            audio = speech_answer_bytes(base64_decode(b64).value_or(""), *format, speech_speed_of(request));
        } catch (const std::runtime_error &e) {
            utfprint(std::string("TTS: ") + e.what(), 1);
            // Encoding finishes before any header goes out, so a failure here can still be
            // answered with its own status.
            h.send_route_error(500, std::string("The speech could not be encoded: ") + e.what(), "server_error");
            return;
        }
        h.send_response(200);
        h.send_header("Content-Disposition", std::string("attachment; filename=\"") + format->file_name + "\"");
        // This is the length of the encoded bytes, which is known only because the whole file is
        // held in memory.
        h.send_header("content-length", std::to_string(audio.size()));
        h.end_headers(format->content_type);
        h.write(audio);
    } catch (const std::exception &e) {
        // By now the status line may already have been sent, so this handler logs the failure and
        // sends no second answer.
        utfprint(e.what(), 1);
        utfprint("TTS: The response could not be sent, maybe connection was terminated?", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void serve_speakers_list(ObxServerRequestHandler &h) {
    json names = json::array();
    // The names come from the same table as in serve_speakers, so both lists agree.
    for (const char *v : tts_builtin_voices) names.push_back(v);
    h.send_json(200, names);
}

void serve_speakers(ObxServerRequestHandler &h) {
    json list = json::array();
    // A voice has no separate identifier: its name serves as voice_id too.
    for (const char *v : tts_builtin_voices) list.push_back({{"name", v}, {"voice_id", v}, {"preview_url", ""}});
    h.send_json(200, list);
}

void serve_get_tts_settings(ObxServerRequestHandler &h) {
    // These values are constants and are not read from the engine or from earlier requests.
    h.send_json(200, {{"temperature", 0.75},
                      {"speed", 1},
                      {"length_penalty", 1},
                      {"repetition_penalty", 1},
                      {"top_p", 1},
                      {"top_k", 4},
                      {"enable_text_splitting", true},
                      {"stream_chunk_size", 100}});
}

// The settings are fixed: the answer only says so kindly.
void serve_set_tts_settings(ObxServerRequestHandler &h) {
    h.send_json(200, {{"message", "Settings successfully applied"}});
}
