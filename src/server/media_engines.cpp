// The media engine table: one row per engine, in load order.
#include "server/media_engines.h"

#include "engine/embeddings.h"
#include "engine/image.h"
#include "engine/loaded_models.h"
#include "engine/speech.h"
#include "engine/transcribe.h"
#include "server/comfyui_endpoints.h"
#include "server/embeddings_endpoints.h"
#include "server/image_endpoints.h"
#include "server/speech_endpoints.h"
#include "server/transcribe_endpoints.h"
#include "settings/settings.h"

using M = Match;

// The table is a function-local static: the first call builds it, and the language makes other
// threads that arrive meanwhile wait until it is complete. Engines are stored as function
// pointers, so building the table loads nothing. Three rows give their loaded test as a lambda,
// which must stay without captures to convert to a plain function pointer. It reads the global
// path string when it is called, so its answer follows the load although the row itself never
// changes.
const std::vector<MediaEngine> &media_engines() {
    // Fields must stand in the order MediaEngine declares them, as C++ requires of designated
    // initializers, and a field left out keeps its default. Only the transcription row sets
    // read_body, so the others take JSON bodies alone; the embeddings row adds no immediate
    // routes. In a job route the bool is the password mark, and an omitted error shape means
    // ErrorShape::detail. So "/v1/audio/speech" needs the password and reports errors in OpenAI's
    // shape, while "/tts_to_audio" in the same row needs none and uses the detail shape.
    static const std::vector<MediaEngine> t = {
        {.name = "image",
         .capability = "txt2img",
         .module = "ImageGeneration",
         .apis = {"A1111ForgeApi", "ComfyUiApi"},
         .model = &Settings::sdmodel,
         .start = start_image_engine,
         .loaded = image_model_loaded,
         .jobs = {{{{M::ends, "/sdapi/v1/txt2img"}, {M::ends, "/sdapi/v1/img2img"}}, false}},
         .serve = serve_image,
         .get_routes = {{{{M::ends, "/sdapi/v1/sd-models"}}, Guard::none, serve_sd_models},
                        {{{M::ends, "/sdapi/v1/options"}}, Guard::none, serve_sd_options},
                        {{{M::ends, "/sdapi/v1/samplers"}}, Guard::none, serve_sd_samplers},
                        {{{M::ends, "/sdapi/v1/schedulers"}}, Guard::none, serve_sd_schedulers},
                        {{{M::ends, "/sdapi/v1/sd-vae"}}, Guard::none, serve_sd_vae},
                        {{{M::ends, "/sdapi/v1/loras"}}, Guard::none, serve_sd_loras},
                        {{{M::ends, "/sdapi/v1/progress"}}, Guard::none, serve_sd_progress},
                        {{{M::ends, "/sdapi/v1/latent-upscale-modes"}}, Guard::none, serve_sd_empty_list},
                        {{{M::ends, "/sdapi/v1/upscalers"}}, Guard::none, serve_sd_empty_list},
                        {{{M::equals, "/system_stats"}, {M::equals, "/api/system_stats"}}, Guard::none,
                         serve_comfy_system_stats},
                        {{{M::equals, "/object_info"}, {M::equals, "/api/object_info"}}, Guard::none,
                         serve_comfy_object_info},
                        {{{M::ends, "/api/models/checkpoints"}, {M::ends, "/models/checkpoints"}}, Guard::none,
                         serve_comfy_checkpoints},
                        {{{M::equals, "/view"}, {M::equals, "/api/view"}}, Guard::none, serve_comfy_view},
                        {{{M::equals, "/history"}, {M::equals, "/api/history"}, {M::starts, "/api/history/"},
                          {M::starts, "/history/"}},
                         Guard::none, serve_comfy_history},
                        {{{M::equals, "/prompt"}, {M::equals, "/api/prompt"}}, Guard::none, serve_comfy_prompt_status},
                        {{{M::equals, "/queue"}, {M::equals, "/api/queue"}}, Guard::none, serve_comfy_queue},
                        {{{M::equals, "/ws"}, {M::equals, "/api/ws"}}, Guard::none, serve_comfy_ws}},
         .post_routes = {{{{M::ends, "/sdapi/v1/interrupt"}}, Guard::none, serve_sd_interrupt},
                         {{{M::ends, "/sdapi/v1/skip"}}, Guard::none, serve_sd_skip},
                         {{{M::ends, "/sdapi/v1/options"}}, Guard::none, serve_sd_set_options},
                         {{{M::ends, "/sdapi/v1/png-info"}}, Guard::none, serve_sd_png_info},
                         {{{M::equals, "/prompt"}, {M::equals, "/api/prompt"}}, Guard::none, serve_comfy_prompt},
                         {{{M::equals, "/queue"}, {M::equals, "/api/queue"}}, Guard::none, serve_comfy_queue_edit},
                         {{{M::equals, "/history"}, {M::equals, "/api/history"}}, Guard::none,
                          serve_comfy_history_edit},
                         {{{M::equals, "/interrupt"}, {M::equals, "/api/interrupt"}}, Guard::none,
                          serve_comfy_interrupt},
                         {{{M::equals, "/upload/image"}, {M::equals, "/api/upload/image"}}, Guard::none,
                          serve_comfy_upload_image}}},
        {.name = "transcription",
         .capability = "transcribe",
         .module = "VoiceRecognition",
         .apis = {"WhisperTranscribeApi"},
         .model = &Settings::whispermodel,
         .start = start_transcription_engine,
         .loaded = [] { return !fullwhispermodelpath.empty(); },
         .jobs = {{{{M::ends, "/api/extra/transcribe"}}, true},
                  {{{M::ends, "/v1/audio/transcriptions"}}, true, ErrorShape::openai}},
         .serve = serve_transcribe,
         .read_body = transcribe_request_from_upload},
        {.name = "speech",
         .capability = "tts",
         .module = "TextToSpeech",
         .apis = {"XttsApi", "OpenAiSpeechApi"},
         .model = &Settings::ttsmodel,
         .start = start_speech_engine,
         .loaded = [] { return !ttsmodelpath.empty(); },
         .jobs = {{{{M::ends, "/api/extra/tts"}}, true},
                  {{{M::ends, "/v1/audio/speech"}}, true, ErrorShape::openai},
                  {{{M::ends, "/tts_to_audio"}}, false}},
         .serve = serve_speech,
         .get_routes = {{{{M::ends, "/speakers_list"}}, Guard::none, serve_speakers_list},
                        {{{M::ends, "/speakers"}}, Guard::none, serve_speakers},
                        {{{M::ends, "/get_tts_settings"}}, Guard::none, serve_get_tts_settings}},
         .post_routes = {{{{M::ends, "/set_tts_settings"}}, Guard::none, serve_set_tts_settings}}},
        {.name = "embeddings",
         .capability = "embeddings",
         .module = "VectorEmbeddings",
         .apis = {},
         .model = &Settings::embeddingsmodel,
         .start = start_embeddings_engine,
         .loaded = [] { return !embeddingsmodelpath.empty(); },
         .jobs = {{{{M::ends, "/api/extra/embeddings"}, {M::ends, "/api/embed"}, {M::ends, "/api/embeddings"}}, true},
                  {{{M::ends, "/v1/embeddings"}}, true, ErrorShape::openai}},
         .serve = serve_embeddings},
    };
    // Callers share this one table by reference instead of copying it. It is const and is not
    // resized after construction, so a reference to a row stays valid while the server runs.
    return t;
}

// Looks at the settings only, so it can be asked before any engine has been started, and true does
// not mean that a model is loaded; the loaded function of a row tells that.
bool media_configured(const Settings &s) {
    // Each row holds a pointer to a member of Settings, which is applied here to the given record.
    // The first model name that is not empty decides: with only ttsmodel set, the image and
    // transcription rows are passed over, the speech row returns true and the embeddings row is
    // not looked at. A new row is covered without a change here.
    for (const MediaEngine &e : media_engines())
        if (!(s.*e.model).empty()) return true;
    // Reached only when the model setting of every row is empty.
    return false;
}
