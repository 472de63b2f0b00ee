// The transcription engine's records: the load from the settings record and
// the generate call with its defaults.
#include "engine/transcribe.h"

#include "common/base64.h"
#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "common/wav.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/model_files.h"
#include "settings/settings.h"

// The record borrows the characters of the model string, so that string must outlive the library
// call. The library must already be loaded, because handle is used without a check.
bool load_whisper_model(const std::string &model) {
    whisper_load_model_inputs in{};
    in.model_filename = model.c_str();
    in = set_backend_props(in);
    return handle->whisper_load_model(in);
}

void start_transcription_engine() {
    if (!model_file_present(args.whispermodel, args.ignoremissing, "Ignoring missing whisper model file: " + args.whispermodel,
                            "Cannot find whisper model file: " + args.whispermodel)) {
        // Clearing the setting makes later readers of args see a start without a transcription
        // model.
        args.whispermodel = "";
        return;
    }
    // The path is made absolute once, so the global, the load and the error text all name the same
    // file.
    std::string path = absolute_path(args.whispermodel);
    fullwhispermodelpath = path;
    bool ok = load_whisper_model(path);
    report_model_load("Whisper Model", ok);
    if (!ok) exit_with_error(3, "Could not load whisper model: " + path);
}

// The timing the library reports for its last transcription, into `t`; false
// when it has no such call or its answer cannot be read.
static bool read_library_timing(Transcription &t) {
    // An engine library may lack this call, which shows as a null function pointer.
    if (!handle->whisper_last_segments) return false;
    const char *text = handle->whisper_last_segments();
    json timing;
    // Broken UTF-8 is dropped before parsing, since one cut character in the text would otherwise
    // make the whole JSON unreadable.
    if (!text || !json_try_parse(utf8_drop_invalid(text), timing) || !timing.is_object()) return false;
    const json *segments = request_value(timing, "segments");
    const json *duration = request_value(timing, "duration_ms");
    if (!segments || !segments->is_array() || !duration || !duration->is_number()) return false;
    // Segments gather in a local list and reach t after every entry has passed its check. A false
    // return therefore leaves t as it was, and the caller can fill in its own timing.
    std::vector<TranscriptSegment> out;
    for (const json &s : *segments) {
        if (!s.is_array() || s.size() != 3 || !s[0].is_number() || !s[1].is_number() || !s[2].is_string())
            return false;
        // Each entry is [start, end, text] in milliseconds: [1500, 3200, " hello"] becomes 1.5 to
        // 3.2 seconds.
        out.push_back({s[0].get<double>() / 1000, s[1].get<double>() / 1000, s[2].get<std::string>()});
    }
    t.segments = std::move(out);
    t.duration = duration->get<double>() / 1000;
    t.language = text_value(timing, "language");
    return true;
}

Transcription whisper_generate(const json &genparams) {
    const json *p = request_value(genparams, "prompt");
    // prompt, audio and lang are locals because the input record keeps bare pointers into them.
    // They must stay alive and unchanged until the library call returns.
    const std::string prompt = p ? text_or_json(*p) : "";
    const json *a = request_value(genparams, "audio_data");
    std::string audio = a ? text_or_json(*a) : "";
    // A data URL carries its base64 after the first comma.
    if (audio.starts_with("data:audio")) {
        // "data:audio/wav;base64,UklG" leaves "UklG"; a data URL without a comma leaves empty
        // audio.
        const size_t comma = audio.find(',');
        audio = comma == std::string::npos ? "" : audio.substr(comma + 1);
    }
    const json *l = request_value(genparams, "langcode");
    // langcode wins when a request carries both names.
    if (!l) l = request_value(genparams, "language");
    std::string lang = l ? str_lower(str_strip(text_or_json(*l))) : "auto";
    if (lang.empty()) lang = "auto";
    const json *s = request_value(genparams, "suppress_non_speech");

    whisper_generation_inputs in{};
    in.prompt = prompt.c_str();
    in.audio_data = audio.c_str();
    in.suppress_non_speech = s && is_truthy(*s);
    in.langcode = lang.c_str();
    const whisper_generation_outputs out = handle->whisper_generate(in);
    Transcription t;
    // A failed call returns the default record: empty text, zero duration and no segments.
    if (out.status != 1 || !out.data) return t;
    t.text = utf8_drop_invalid(out.data);
    if (read_library_timing(t)) return t;
    // The audio is decoded here just to measure it. Data that does not decode, or has no readable
    // WAV header, gives a duration of 0.
    t.duration = wav_seconds(base64_decode(audio).value_or("")).value_or(0);
    // "auto" is a request to detect, not a language, so it is reported as unknown.
    t.language = lang == "auto" ? "" : lang;
    t.segments = {{0, t.duration, t.text}};
    return t;
}
