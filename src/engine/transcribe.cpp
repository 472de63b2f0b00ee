// The transcription engine's records: the load from the settings record and
// the generate call with its defaults.
#include "engine/transcribe.h"

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/loaded_models.h"
#include "engine/model_files.h"
#include "settings/settings.h"

bool load_whisper_model(const std::string &model) {
    whisper_load_model_inputs in{};
    in.model_filename = model.c_str();
    in = set_backend_props(in);
    return handle->whisper_load_model(in);
}

void start_transcription_engine() {
    if (!model_file_present(args.whispermodel, args.ignoremissing, "Ignoring missing whisper model file: " + args.whispermodel,
                            "Cannot find whisper model file: " + args.whispermodel)) {
        args.whispermodel = "";
        return;
    }
    std::string path = absolute_path(args.whispermodel);
    fullwhispermodelpath = path;
    bool ok = load_whisper_model(path);
    report_model_load("Whisper Model", ok);
    if (!ok) exit_with_error(3, "Could not load whisper model: " + path);
}

std::string whisper_generate(const json &genparams) {
    const json *p = request_value(genparams, "prompt");
    const std::string prompt = p ? text_or_json(*p) : "";
    const json *a = request_value(genparams, "audio_data");
    std::string audio = a ? text_or_json(*a) : "";
    // A data URL carries its base64 after the first comma.
    if (audio.starts_with("data:audio")) {
        const size_t comma = audio.find(',');
        audio = comma == std::string::npos ? "" : audio.substr(comma + 1);
    }
    const json *l = request_value(genparams, "langcode");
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
    if (out.status != 1 || !out.data) return "";
    return utf8_drop_invalid(out.data);
}
