// The transcription routes: reading an upload, the engine call and the answer.
#include "server/transcribe_endpoints.h"

#include <chrono>
#include <thread>

#include "common/console.h"
#include "common/values.h"
#include "engine/loaded_models.h"
#include "engine/transcribe.h"
#include "server/client_watch.h"
#include "server/file_upload.h"
#include "server/transcript_formats.h"

// Turns a multipart upload into the JSON request a transcription takes, and answers an admitted
// request. The loaded model and the format name are checked before the engine starts, so a request
// that cannot be answered costs no transcription. The engine's result then goes through
// transcript_answer, which gives the body and content type to send.
bool transcribe_request_from_upload(const ObxServerRequestHandler &h, json &request) {
    if (!h.has_body) return false;
    const std::string *ct = h.req.header("content-type");
    const json upload = extract_transcribe_from_file_upload(h.body, ct ? *ct : "");
    if (upload["file"].is_null()) return false;
    request = {{"audio_data", upload["file"]}};
    // A blank form field is dropped and so counts as absent, like one that was not sent.
    for (const char *key : {"prompt", "language", "response_format"})
        if (upload[key].is_string() && !upload[key].get<std::string>().empty()) request[key] = upload[key];
    return true;
}

void serve_transcribe(ObxServerRequestHandler &h, const json &request) {
    if (fullwhispermodelpath.empty()) {
        h.send_route_error(503, "No transcription model loaded; start the server with --whispermodel to use this route.",
                           "service_unavailable");
        return;
    }
    const json *f = request_value(request, "response_format");
    const std::string format = f ? text_or_json(*f) : "json";
    if (!transcript_format_known(format)) {
        h.send_route_error(400, "Unknown response_format \"" + format + "\"; use json, text, srt, vtt or verbose_json.",
                           "bad_input");
        return;
    }
    try {
        // A failed or stopped transcription answers an empty text; a hang-up stops it.
        Transcription text;
        // The lambda fills `text` by reference, so it must have finished before the next line
        // reads it.
        run_watching_client(h, [&] { text = whisper_generate(request); });
        const TranscriptAnswer answer = transcript_answer(format, text);
        h.send_bytes(200, answer.body, answer.content_type);
    } catch (const std::exception &e) {
        // Failures of the engine call, the formatting and the write end here without a second
        // answer, since part of the first may already be on the connection.
        utfprint(e.what(), 1);
        utfprint("Transcribe: The response could not be sent, maybe connection was terminated?", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
