// The C records passed by value between the program and an engine library.
// This header is the whole binary contract: both sides include it, and the
// static_asserts below pin every size and offset of the x86-64 / AArch64 C ABI.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OBX_SAMPLER_ORDER_MAX = 7,
    OBX_TENSOR_SPLIT_MAX = 16,
    OBX_IMAGES_MAX = 8,
    OBX_LOGPROBS_MAX = 5,
};

// The start of a media entry (generation_inputs.images) sent as audio: a
// data URL of an audio type.
#define OBX_AUDIO_MEDIA_PREFIX "data:audio"

// What a loaded projector takes (get_projector_media), as bits.
enum {
    OBX_MEDIA_IMAGES = 1,
    OBX_MEDIA_AUDIO = 2,
};

// Why a generation ended (generation_outputs.stopreason, get_last_stop_reason).
enum {
    OBX_STOP_NO_RESULT = -1, // no generation ran (the program's own mark; no library returns it)
    OBX_STOP_NONE = 0,       // none yet: nothing has finished
    OBX_STOP_END = 1,        // an end token or a stop sequence: the answer is complete ("stop")
    OBX_STOP_LENGTH = 2,     // the length limit, an abort or a failure ("length")
};

struct logit_bias {
    int32_t token_id;
    float bias;
};

struct token_count_outputs {
    int32_t count;
    int32_t *ids;
};

struct logprob_item {
    int32_t option_count;
    const char *selected_token;
    float selected_logprob;
    const char *tokens[OBX_LOGPROBS_MAX];
    float *logprobs;
};

struct last_logprobs_outputs {
    int32_t count;
    struct logprob_item *logprob_items;
};

// What a slot's last generation did (the per-slot form of the get_last_* calls).
struct slot_outcome {
    int32_t token_count;     // tokens generated (get_last_token_count)
    int32_t seed;            // get_last_seed
    int32_t stop_reason;     // OBX_STOP_* (get_last_stop_reason)
    int32_t draft_success;   // get_last_draft_success
    int32_t draft_failed;    // get_last_draft_failed
    int32_t processed_count; // prompt tokens run through the model (the rest came from the cache)
    float eval_time;         // ms per generated token (get_last_eval_time)
    float process_time;      // ms per prompt token (get_last_process_time)
};

// status 1: done; 0: failed, with the reason in `text` when the engine gives one.
struct generation_outputs {
    int32_t status;
    int32_t stopreason;
    int32_t prompt_tokens;
    int32_t completion_tokens;
    const char *text;
};

struct load_model_inputs {
    int32_t threads;
    int32_t blasthreads;
    int32_t max_context_length;
    bool low_vram;
    bool use_mmq;
    bool use_rowsplit;
    const char *executable_path;
    const char *model_filename;
    const char *lora_filename;
    const char *lora_base;
    const char *draftmodel_filename;
    int32_t draft_amount;
    int32_t draft_gpulayers;
    float draft_gpusplit[OBX_TENSOR_SPLIT_MAX];
    const char *mmproj_filename;
    int32_t visionmaxres;
    bool use_mmap;
    bool use_mlock;
    bool use_smartcontext;
    bool use_contextshift;
    bool use_fastforward;
    int32_t clblast_info;
    int32_t cublas_info;
    const char *vulkan_info;
    int32_t blasbatchsize;
    int32_t forceversion;
    int32_t gpulayers;
    float rope_freq_scale;
    float rope_freq_base;
    int32_t moe_experts;
    bool no_bos_token;
    bool flash_attention;
    float tensor_split[OBX_TENSOR_SPLIT_MAX];
    int32_t quant_k;
    int32_t quant_v;
    bool quiet;
    int32_t debugmode;
};

struct generation_inputs {
    int32_t seed;
    const char *prompt;
    const char *memory;
    // Base64 media in request order, "" for none: pictures, and sound files
    // for a projector that takes audio; the library tells them apart by
    // their bytes. An entry sent as audio carries a "data:audio..." prefix,
    // which only names it in messages.
    const char *images[OBX_IMAGES_MAX];
    int32_t max_context_length;
    int32_t max_length;
    float temperature;
    int32_t top_k;
    float top_a;
    float top_p;
    float min_p;
    float typical_p;
    float tfs;
    float nsigma;
    float rep_pen;
    int32_t rep_pen_range;
    float rep_pen_slope;
    float presence_penalty;
    int32_t mirostat;
    float mirostat_tau;
    float mirostat_eta;
    float xtc_threshold;
    float xtc_probability;
    int32_t sampler_order[OBX_SAMPLER_ORDER_MAX];
    int32_t sampler_len;
    bool allow_eos_token;
    bool bypass_eos_token;
    bool render_special;
    bool stream_sse;
    const char *grammar;
    bool grammar_retain_state;
    float dynatemp_range;
    float dynatemp_exponent;
    float smoothing_factor;
    float dry_multiplier;
    float dry_base;
    int32_t dry_allowed_length;
    int32_t dry_penalty_last_n;
    int32_t dry_sequence_breakers_len;
    const char **dry_sequence_breakers;
    int32_t stop_sequence_len;
    const char **stop_sequence;
    int32_t logit_biases_len;
    const struct logit_bias *logit_biases;
    int32_t banned_tokens_len;
    const char **banned_tokens;
};

// ---- media records ----

struct sd_load_model_inputs {
    const char *model_filename;
    const char *executable_path;
    int32_t clblast_info;
    int32_t cublas_info;
    const char *vulkan_info;
    int32_t threads;
    int32_t quant;
    bool taesd;
    bool notile;
    const char *t5xxl_filename;
    const char *clipl_filename;
    const char *clipg_filename;
    const char *vae_filename;
    const char *lora_filename;
    float lora_multiplier;
    bool quiet;
    int32_t debugmode;
};

struct sd_generation_inputs {
    const char *prompt;
    const char *negative_prompt;
    const char *init_images;
    float denoising_strength;
    float cfg_scale;
    int32_t sample_steps;
    int32_t width;
    int32_t height;
    int32_t seed;
    const char *sample_method;
    int32_t clip_skip;
};

struct sd_generation_outputs {
    int32_t status;
    const char *data;
};

struct whisper_load_model_inputs {
    const char *model_filename;
    const char *executable_path;
    int32_t clblast_info;
    int32_t cublas_info;
    const char *vulkan_info;
    bool quiet;
    int32_t debugmode;
};

struct whisper_generation_inputs {
    const char *prompt;
    const char *audio_data;
    bool suppress_non_speech;
    const char *langcode;
};

struct whisper_generation_outputs {
    int32_t status;
    const char *data;
};

struct tts_load_model_inputs {
    int32_t threads;
    const char *ttc_model_filename;
    const char *cts_model_filename;
    const char *executable_path;
    int32_t clblast_info;
    int32_t cublas_info;
    const char *vulkan_info;
    int32_t gpulayers;
    bool flash_attention;
    int32_t ttsmaxlen;
    bool quiet;
    int32_t debugmode;
};

struct tts_generation_inputs {
    const char *prompt;
    int32_t speaker_seed;
    int32_t audio_seed;
    const char *custom_speaker_text;
    const char *custom_speaker_data;
};

struct tts_generation_outputs {
    int32_t status;
    const char *data;
};

struct embeddings_load_model_inputs {
    int32_t threads;
    const char *model_filename;
    const char *executable_path;
    int32_t clblast_info;
    int32_t cublas_info;
    const char *vulkan_info;
    int32_t gpulayers;
    bool flash_attention;
    bool quiet;
    int32_t debugmode;
};

struct embeddings_generation_inputs {
    const char *prompt;
    bool truncate;
};

struct embeddings_generation_outputs {
    int32_t status;
    int32_t count;
    const char *data;
};

#ifdef __cplusplus
}
#endif

// ---- side files ----
// The copy of CLIP's published merges table that the program downloads into
// its folder (gzipped, as published) when an image checkpoint carries no table
// and none is beside the program; the library looks for it there last.
#define OBX_CLIP_MERGES_DOWNLOAD_FILE "bpe_simple_vocab_16e6.txt.gz"

// ---- the functions ----
// Every function an engine library exports, declared once:
// X(return type, name, parameter list). The program's function table and
// bind loop (engine/library.*) and the prototypes every library must match
// (OBX_DECLARE_ENGINE_FUNCTIONS) are generated from this list, so a library
// whose definition drifts from it does not compile.
#define OBX_ENGINE_FUNCTIONS(X)                                                   \
    /* text */                                                                    \
    X(bool, load_model, (struct load_model_inputs))                               \
    X(struct generation_outputs, generate, (struct generation_inputs))            \
    X(const char *, new_token, (int32_t))                                         \
    X(int32_t, get_stream_count, ())                                              \
    X(int32_t, get_last_token_count, ())                                          \
    X(int32_t, get_last_seed, ())                                                 \
    X(int32_t, get_last_draft_success, ())                                        \
    X(int32_t, get_last_draft_failed, ())                                         \
    X(int32_t, get_total_gens, ())                                                \
    X(int32_t, get_last_stop_reason, ())                                          \
    X(bool, has_finished, ())                                                     \
    X(bool, abort_generate, ())                                                   \
    X(float, get_last_eval_time, ())                                              \
    X(float, get_last_process_time, ())                                           \
    X(struct token_count_outputs, token_count, (const char *, int))               \
    X(const char *, detokenize, (struct token_count_outputs))                     \
    X(const char *, get_pending_output, ())                                       \
    X(const char *, get_chat_template, ())                                        \
    X(struct last_logprobs_outputs, last_logprobs, ())                            \
    /* image generation */                                                        \
    X(bool, sd_load_model, (struct sd_load_model_inputs))                         \
    X(struct sd_generation_outputs, sd_generate, (struct sd_generation_inputs))   \
    X(int32_t, get_total_img_gens, ())                                            \
    /* transcription */                                                           \
    X(bool, whisper_load_model, (struct whisper_load_model_inputs))               \
    X(struct whisper_generation_outputs, whisper_generate,                        \
      (struct whisper_generation_inputs))                                         \
    X(int32_t, get_total_transcribe_gens, ())                                     \
    /* speech synthesis */                                                        \
    X(bool, tts_load_model, (struct tts_load_model_inputs))                       \
    X(struct tts_generation_outputs, tts_generate, (struct tts_generation_inputs)) \
    X(int32_t, get_total_tts_gens, ())                                            \
    /* embeddings */                                                              \
    X(bool, embeddings_load_model, (struct embeddings_load_model_inputs))         \
    X(struct embeddings_generation_outputs, embeddings_generate,                  \
      (struct embeddings_generation_inputs))

// Further calls a library may offer; the program binds those present and
// says so when a setting needs one that is missing, so a library made to the
// list above alone still serves.
//   set_rpc_servers(text): the RPC workers ("host:port,host:port", empty for
//     none) the next load_model places layers on; false when the text is not
//     such a list.
//   sd_get_progress(steps): the sampling step the running image has finished
//     (0 before the first), with its step count in *steps; -1 and 0 steps when
//     no image is being made. Safe while sd_generate runs.
//   sd_set_clip_merges(path): the CLIP merges table file for the image loads
//     after it ("": the library's own lookup).
//   sd_clip_merges_missing(): the last sd_load_model failed because no merges
//     table was found anywhere the library looks.
//   sd_memory_estimate(request): the memory in bytes an image request would
//     take beyond the loaded model (its largest compute buffer and its
//     pictures), measured before it runs; 0 for a size the engine refuses
//     anyway, -1 without an image model.
//   whisper_last_segments(): the timing of the last successful
//     whisper_generate as JSON text, {"language": whisper's name of the
//     language spoken ("english"), "duration_ms": the audio's length,
//     "segments": [[start_ms, end_ms, text], ...]} in order; "{}" before any.
//     Valid until the next transcription.
//   get_projector_media(): what the projector of the last successful
//     load_model takes, OBX_MEDIA_IMAGES and OBX_MEDIA_AUDIO bits (0 without
//     a projector). Without this call the program takes a loaded projector
//     for one that reads images only.
// The generation slots: one text model serving several generations at once,
// their tokens decoded together. The plain text calls act on slot 0.
//   set_slot_count(n): called before load_model; the next text load holds n
//     slots (1 <= n <= 64; other values: false and nothing changes). True
//     when the library will do it. A library without the call has one slot.
//   get_slot_count(): slots of the loaded text model (1 before any load).
//   generate_in_slot(s, in): a blocking generation in slot s; several
//     threads may call it at once for different slots. A slot already
//     generating or out of range: status 0 at once, nothing changed.
//   new_token_in_slot, get_stream_count_in_slot, has_finished_in_slot,
//     get_pending_output_in_slot, get_slot_outcome, last_logprobs_in_slot:
//     the per-slot forms of new_token, get_stream_count, has_finished,
//     get_pending_output, the get_last_* calls and last_logprobs; safe from
//     any thread while slots generate. Out-of-range slot: "" / 0 / true /
//     a zeroed record.
//   abort_slot(s): asks slot s's running generation to stop (true when one
//     was running); an idle slot is left as it is, so it can never stop the
//     slot's next generation.
//   Other jobs (image, speech, transcription, embeddings, loads) never run
//   while any slot generates; get_total_gens counts every slot's generations.
#define OBX_ENGINE_OPTIONAL_FUNCTIONS(X)                                          \
    X(bool, set_rpc_servers, (const char *))                                      \
    X(int32_t, sd_get_progress, (int32_t *))                                      \
    X(void, sd_set_clip_merges, (const char *))                                   \
    X(bool, sd_clip_merges_missing, ())                                           \
    X(int64_t, sd_memory_estimate, (struct sd_generation_inputs))                 \
    X(const char *, whisper_last_segments, ())                                    \
    X(int32_t, get_projector_media, ())                                           \
    X(bool, set_slot_count, (int32_t))                                            \
    X(int32_t, get_slot_count, ())                                                \
    X(struct generation_outputs, generate_in_slot, (int32_t, struct generation_inputs)) \
    X(const char *, new_token_in_slot, (int32_t, int32_t))                        \
    X(int32_t, get_stream_count_in_slot, (int32_t))                               \
    X(bool, has_finished_in_slot, (int32_t))                                      \
    X(const char *, get_pending_output_in_slot, (int32_t))                        \
    X(bool, abort_slot, (int32_t))                                                \
    X(struct slot_outcome, get_slot_outcome, (int32_t))                           \
    X(struct last_logprobs_outputs, last_logprobs_in_slot, (int32_t))

// Exported by the default library for its own tests and benchmarks only; the
// program does not bind them.
#define OBX_ENGINE_TEST_FUNCTIONS(X)                                              \
    X(int32_t, get_last_processed_count, ())                                      \
    X(const char *, sd_last_error, ())                                            \
    X(float, sd_last_step_seconds, ())

#ifdef __cplusplus
#define OBX_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define OBX_EXPORT __attribute__((visibility("default")))
#endif
#define OBX_ENGINE_PROTOTYPE(ret, name, params) OBX_EXPORT ret name params;
#define OBX_ENGINE_ADDRESS(ret, name, params) (const void *)&name,
// In a library's export file: the prototypes its definitions must match, and
// a table that refers to each of them, so that a missing one fails the link
// (the libraries link with --no-undefined).
#define OBX_DECLARE_ENGINE_FUNCTIONS()                                            \
    OBX_ENGINE_FUNCTIONS(OBX_ENGINE_PROTOTYPE)                                    \
    OBX_ENGINE_OPTIONAL_FUNCTIONS(OBX_ENGINE_PROTOTYPE)                           \
    __attribute__((used)) static const void *const obx_engine_exports[] = {       \
        OBX_ENGINE_FUNCTIONS(OBX_ENGINE_ADDRESS) OBX_ENGINE_OPTIONAL_FUNCTIONS(OBX_ENGINE_ADDRESS)};

// Layout checks for LP64 targets (8-byte pointers, 4-byte int32 and float, 1-byte bool).
#if defined(__LP64__) || defined(_WIN64)
#define OBX_AT(T, f, off) static_assert(offsetof(struct T, f) == (off), #T "." #f)
static_assert(sizeof(bool) == 1, "bool is one byte");
static_assert(sizeof(struct logit_bias) == 8, "logit_bias");
static_assert(sizeof(struct token_count_outputs) == 16, "token_count_outputs");
OBX_AT(token_count_outputs, ids, 8);
static_assert(sizeof(struct logprob_item) == 72, "logprob_item");
OBX_AT(logprob_item, selected_token, 8);
OBX_AT(logprob_item, selected_logprob, 16);
OBX_AT(logprob_item, tokens, 24);
OBX_AT(logprob_item, logprobs, 64);
static_assert(sizeof(struct last_logprobs_outputs) == 16, "last_logprobs_outputs");
static_assert(sizeof(struct slot_outcome) == 32, "slot_outcome");
OBX_AT(slot_outcome, stop_reason, 8);
OBX_AT(slot_outcome, processed_count, 20);
OBX_AT(slot_outcome, eval_time, 24);
OBX_AT(slot_outcome, process_time, 28);
static_assert(sizeof(struct generation_outputs) == 24, "generation_outputs");
OBX_AT(generation_outputs, text, 16);

OBX_AT(load_model_inputs, max_context_length, 8);
OBX_AT(load_model_inputs, low_vram, 12);
OBX_AT(load_model_inputs, use_rowsplit, 14);
OBX_AT(load_model_inputs, executable_path, 16);
OBX_AT(load_model_inputs, model_filename, 24);
OBX_AT(load_model_inputs, lora_filename, 32);
OBX_AT(load_model_inputs, lora_base, 40);
OBX_AT(load_model_inputs, draftmodel_filename, 48);
OBX_AT(load_model_inputs, draft_amount, 56);
OBX_AT(load_model_inputs, draft_gpulayers, 60);
OBX_AT(load_model_inputs, draft_gpusplit, 64);
OBX_AT(load_model_inputs, mmproj_filename, 128);
OBX_AT(load_model_inputs, visionmaxres, 136);
OBX_AT(load_model_inputs, use_mmap, 140);
OBX_AT(load_model_inputs, use_fastforward, 144);
OBX_AT(load_model_inputs, clblast_info, 148);
OBX_AT(load_model_inputs, cublas_info, 152);
OBX_AT(load_model_inputs, vulkan_info, 160);
OBX_AT(load_model_inputs, blasbatchsize, 168);
OBX_AT(load_model_inputs, forceversion, 172);
OBX_AT(load_model_inputs, gpulayers, 176);
OBX_AT(load_model_inputs, rope_freq_scale, 180);
OBX_AT(load_model_inputs, rope_freq_base, 184);
OBX_AT(load_model_inputs, moe_experts, 188);
OBX_AT(load_model_inputs, no_bos_token, 192);
OBX_AT(load_model_inputs, flash_attention, 193);
OBX_AT(load_model_inputs, tensor_split, 196);
OBX_AT(load_model_inputs, quant_k, 260);
OBX_AT(load_model_inputs, quant_v, 264);
OBX_AT(load_model_inputs, quiet, 268);
OBX_AT(load_model_inputs, debugmode, 272);
static_assert(sizeof(struct load_model_inputs) == 280, "load_model_inputs");

OBX_AT(generation_inputs, prompt, 8);
OBX_AT(generation_inputs, memory, 16);
OBX_AT(generation_inputs, images, 24);
OBX_AT(generation_inputs, max_context_length, 88);
OBX_AT(generation_inputs, max_length, 92);
OBX_AT(generation_inputs, temperature, 96);
OBX_AT(generation_inputs, top_k, 100);
OBX_AT(generation_inputs, nsigma, 124);
OBX_AT(generation_inputs, rep_pen_range, 132);
OBX_AT(generation_inputs, presence_penalty, 140);
OBX_AT(generation_inputs, mirostat, 144);
OBX_AT(generation_inputs, xtc_probability, 160);
OBX_AT(generation_inputs, sampler_order, 164);
OBX_AT(generation_inputs, sampler_len, 192);
OBX_AT(generation_inputs, allow_eos_token, 196);
OBX_AT(generation_inputs, stream_sse, 199);
OBX_AT(generation_inputs, grammar, 200);
OBX_AT(generation_inputs, grammar_retain_state, 208);
OBX_AT(generation_inputs, dynatemp_range, 212);
OBX_AT(generation_inputs, dry_penalty_last_n, 236);
OBX_AT(generation_inputs, dry_sequence_breakers_len, 240);
OBX_AT(generation_inputs, dry_sequence_breakers, 248);
OBX_AT(generation_inputs, stop_sequence_len, 256);
OBX_AT(generation_inputs, stop_sequence, 264);
OBX_AT(generation_inputs, logit_biases_len, 272);
OBX_AT(generation_inputs, logit_biases, 280);
OBX_AT(generation_inputs, banned_tokens_len, 288);
OBX_AT(generation_inputs, banned_tokens, 296);
static_assert(sizeof(struct generation_inputs) == 304, "generation_inputs");

static_assert(sizeof(struct sd_load_model_inputs) == 104, "sd_load_model_inputs");
OBX_AT(sd_load_model_inputs, threads, 32);
OBX_AT(sd_load_model_inputs, taesd, 40);
OBX_AT(sd_load_model_inputs, t5xxl_filename, 48);
OBX_AT(sd_load_model_inputs, lora_multiplier, 88);
OBX_AT(sd_load_model_inputs, debugmode, 96);
static_assert(sizeof(struct sd_generation_inputs) == 64, "sd_generation_inputs");
OBX_AT(sd_generation_inputs, denoising_strength, 24);
OBX_AT(sd_generation_inputs, sample_method, 48);
OBX_AT(sd_generation_inputs, clip_skip, 56);
static_assert(sizeof(struct sd_generation_outputs) == 16, "sd_generation_outputs");
static_assert(sizeof(struct whisper_load_model_inputs) == 40, "whisper_load_model_inputs");
OBX_AT(whisper_load_model_inputs, quiet, 32);
OBX_AT(whisper_load_model_inputs, debugmode, 36);
static_assert(sizeof(struct whisper_generation_inputs) == 32, "whisper_generation_inputs");
OBX_AT(whisper_generation_inputs, langcode, 24);
static_assert(sizeof(struct tts_load_model_inputs) == 72, "tts_load_model_inputs");
OBX_AT(tts_load_model_inputs, ttc_model_filename, 8);
OBX_AT(tts_load_model_inputs, gpulayers, 48);
OBX_AT(tts_load_model_inputs, flash_attention, 52);
OBX_AT(tts_load_model_inputs, ttsmaxlen, 56);
OBX_AT(tts_load_model_inputs, debugmode, 64);
static_assert(sizeof(struct tts_generation_inputs) == 32, "tts_generation_inputs");
OBX_AT(tts_generation_inputs, custom_speaker_text, 16);
static_assert(sizeof(struct embeddings_load_model_inputs) == 56, "embeddings_load_model_inputs");
OBX_AT(embeddings_load_model_inputs, gpulayers, 40);
OBX_AT(embeddings_load_model_inputs, flash_attention, 44);
OBX_AT(embeddings_load_model_inputs, debugmode, 48);
static_assert(sizeof(struct embeddings_generation_inputs) == 16, "embeddings_generation_inputs");
static_assert(sizeof(struct embeddings_generation_outputs) == 16, "embeddings_generation_outputs");
OBX_AT(embeddings_generation_outputs, data, 8);
#undef OBX_AT
#endif
