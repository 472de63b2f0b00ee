// Text model load and the generation call: settings and native requests
// become the engine's records here.
#include "engine/textgen.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/load_reason.h"
#include "engine/loaded_models.h"
#include "engine/text_slots.h"
#include "settings/limits.h"
#include "settings/settings.h"

// The context size asked for at load; also the default and the upper limit of a request's
// max_context_length.
int maxctx = 4096;
// Counts requests that reach generate() with readable members, including those ended by a deferred
// abort.
std::atomic<int> totalgens{0};
// Overwritten by each generate() call, so with several slots it holds only the key of the latest
// request; slot_keys tells the slots apart.
Locked<std::string> currentusergenkey;
// Holds one key at a time, cleared by the request that matches it in take_deferred_abort.
Locked<std::string> pendingabortkey;
Locked<json> chatcompl_adapter;

// These two flags are lowered with exchange(false), so of several threads that reach a warning at
// once just one prints it.
static std::atomic<bool> showmaxctxwarning{true};
static std::atomic<bool> showsamplerwarning{true};

// ---------------------------------------------------------------- load

bool load_model(const std::string &model_filename, std::string *reason) {
    // The record carries bare pointers into model_filename, args and the two lora strings below,
    // so none of them may change before the load returns.
    load_model_inputs in{};
    in.model_filename = model_filename.c_str();
    in.max_context_length = maxctx;
    in.threads = args.threads;
    in.blasthreads = args.blasthreads;
    in.blasbatchsize = args.blasbatchsize;
    in.forceversion = args.forceversion;
    in.gpulayers = args.gpulayers;
    in.moe_experts = args.moeexperts;
    in.no_bos_token = args.nobostoken;
    in.flash_attention = args.flashattention;
    in.use_smartcontext = args.smartcontext;
    in.use_contextshift = !args.noshift;
    in.use_fastforward = !args.nofastforward;

    // With no list or an empty one the three fields keep their zero values. With a list, use_mmq
    // is on unless "nommq" is named: ["lowvram"] gives low_vram and use_mmq true, use_rowsplit
    // false.
    if (args.usecublas && !args.usecublas->empty()) {
        const auto &w = *args.usecublas;
        auto has = [&](const char *word) { return std::find(w.begin(), w.end(), word) != w.end(); };
        in.low_vram = has("lowvram");
        in.use_mmq = !has("nommq");
        in.use_rowsplit = has("rowsplit");
    }
    in.use_mmap = args.usemmap;
    in.use_mlock = args.usemlock;

    // Declared outside the if, because the record points into them until the load; without a lora
    // they are empty texts rather than null.
    std::string lora, lora_base;
    if (args.lora && !args.lora->empty()) {
        lora = (*args.lora)[0];
        // Overrides the usemmap setting copied above, so this block has to stay after that copy.
        in.use_mmap = false;
        if (args.lora->size() > 1) lora_base = (*args.lora)[1];
    }
    in.lora_filename = lora.c_str();
    in.lora_base = lora_base.c_str();

    in.draftmodel_filename = args.draftmodel.c_str();
    in.draft_amount = args.draftamount;
    in.draft_gpulayers = args.draftgpulayers;
    // Fills all tensor_split_max places. A split of [3, 1] gives 3, 1 and then zeros, and entries
    // beyond the last place are ignored.
    for (int n = 0; n < tensor_split_max; n++) {
        in.draft_gpusplit[n] = args.draftgpusplit && n < (int)args.draftgpusplit->size() ? (float)(*args.draftgpusplit)[n] : 0;
        in.tensor_split[n] = args.tensor_split && n < (int)args.tensor_split->size() ? (float)(*args.tensor_split)[n] : 0;
    }
    in.mmproj_filename = args.mmproj.c_str();
    in.visionmaxres = std::clamp(args.visionmaxres, 512, 2048);

    // Both caches are quantized only together with flash attention; without it just K is, and V is
    // set to 0. A quantkv of 0 or less leaves both fields at zero.
    if (args.quantkv > 0 && args.flashattention) {
        in.quant_k = in.quant_v = args.quantkv;
    } else if (args.quantkv > 0) {
        in.quant_k = args.quantkv;
        in.quant_v = 0;
        utfprint("\nWarning: quantkv was used without flashattention! This is NOT RECOMMENDED!\n"
            "Only K cache can be quantized, and performance can suffer.\n"
            "In some cases, it might even use more VRAM when doing a full offload.\n"
            "You are strongly encouraged to use flashattention if you want to use quantkv.");
    }

    // The list is read as scale, then base. An empty one gives 0.0 and 10000, and a single value
    // sets the scale and keeps the base at 10000.
    in.rope_freq_scale = args.ropeconfig.empty() ? 0.0f : (float)args.ropeconfig[0];
    in.rope_freq_base = args.ropeconfig.size() > 1 ? (float)args.ropeconfig[1] : 10000.0f;

    in = set_backend_props(in);
    // The steps sit in a lambda so that they run the same way directly or inside
    // load_keeping_reason. Each failing step returns false at once, so nothing after it runs.
    auto load = [&] {
        // The RPC workers go to the library by a call of their own, before the load.
        const std::string rpc = args.rpc.value_or("");
        // A library without this call is an error only when workers were asked for. When the call
        // exists it gets the list even if empty.
        if (!handle->set_rpc_servers) {
            if (!rpc.empty()) {
                utfprint("Error: the engine library " + libname + " cannot place layers on RPC workers (--rpc).");
                return false;
            }
        } else if (!handle->set_rpc_servers(rpc.c_str())) {
            return false;
        }
        // The generation slots too: asked before the load, read after it.
        const bool slots_taken = ask_for_text_slots(args.parallel);
        if (!handle->load_model(in)) return false;
        // Skipped when the count was not taken: the slot count then stays at the 1 that
        // ask_for_text_slots set.
        if (slots_taken) settle_text_slots(args.parallel);
        if (!args.mmproj.empty() && handle->get_projector_media) mmproj_media = handle->get_projector_media();
        return true;
    };
    if (!reason) return load();
    return load_keeping_reason(load, *reason);
}

// ---------------------------------------------------------------- request values

namespace {

// Python-like reads of one native request's members; a value that does not
// convert throws std::invalid_argument with Python's wording.
struct Request {
    // A reference, not a copy: the JSON must outlive the Request and anything that find()
    // returned.
    const json &p;
    const json *find(const char *key) const { return request_value(p, key); }

    // An absent value gives the default, and a whole number is clamped to 32 bits, so 3000000000
    // becomes 2147483647. A float that to_whole refuses gets its own message; other values get the
    // int() wording.
    int whole(const char *key, int def) const {
        const json *v = find(key);
        if (!v) return def;
        long long n;
        if (to_whole(*v, n)) return (int)std::clamp<long long>(n, INT32_MIN, INT32_MAX);
        if (v->is_number_float()) throw std::invalid_argument(std::string(key) + " is not a whole number");
        throw std::invalid_argument("invalid literal for int() with base 10: " + json_dumps(*v));
    }

    double real(const char *key, double def) const {
        const json *v = find(key);
        if (!v) return def;
        double d;
        if (!to_real(*v, d)) throw std::invalid_argument("could not convert to float: " + json_dumps(*v));
        return d;
    }

    // Present (even as null) decides; absent gives the default.
    bool flag(const char *key, bool def) const {
        // Asks the object directly instead of using find(), because a null must count as a given
        // value here and not as an absent one.
        return p.is_object() && p.contains(key) ? is_truthy(p[key]) : def;
    }

    std::string text(const char *key) const {
        const json *v = find(key);
        if (!v) return "";
        if (!v->is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
        return v->get<std::string>();
    }

    // A list of texts; one text counts as a list of one; null entries become empty texts.
    std::vector<std::string> texts(const char *key) const {
        const json *v = find(key);
        std::vector<std::string> out;
        if (!v) return out;
        if (v->is_string()) return {v->get<std::string>()};
        if (!v->is_array()) throw std::invalid_argument(std::string(key) + " must be a list of texts");
        // Entries keep their order and one of a wrong type rejects the whole list, so the caller
        // never works with part of it.
        for (auto &e : *v) {
            if (e.is_null()) out.emplace_back();
            else if (e.is_string()) out.push_back(e.get<std::string>());
            else throw std::invalid_argument(std::string(key) + " must be a list of texts");
        }
        return out;
    }
};

// A native generation request, read and converted. The members read later
// with their own messages (logit_bias, dry_sequence_breakers, sampler_order)
// stay JSON and point into the request.
struct NativeRequest {
    // The numbers, flags and pointers have no initial values. read_native_request must set each
    // one, so a new member needs a read there too.
    std::string prompt, memory, grammar, custom_token_bans, genkey;
    std::vector<std::string> images, stop_sequence, banned_tokens;
    int max_context_length, max_length, top_k, rep_pen_range, mirostat, dry_allowed_length, dry_penalty_last_n,
        sampler_seed;
    double temperature, top_a, top_p, min_p, typical, tfs, nsigma, rep_pen, rep_pen_slope, presence_penalty,
        mirostat_tau, mirostat_eta, dry_multiplier, dry_base, xtc_threshold, xtc_probability, dynatemp_range,
        dynatemp_exponent, smoothing_factor;
    bool ban_eos_token, bypass_eos, render_special, grammar_retain_state, trim_stop, replace_placeholders;
    // Null when the request lacks the member. They are used only while GenerationRecord is being
    // constructed, and the request JSON must live until then.
    const json *logit_bias, *dry_sequence_breakers, *sampler_order;
};

// Reads every member, in the order the conversions report failures.
NativeRequest read_native_request(const json &genparams) {
    // The first failing conversion throws and ends the read, so moving a line changes which error
    // a request with several bad values gets.
    Request r{genparams};
    NativeRequest q;
    q.prompt = r.text("prompt");
    q.memory = r.text("memory");
    // Pictures, then sound files: one list of media, at most images_max in all.
    q.images = r.texts("images");
    for (const std::string &a : r.texts("audio")) {
        if (a.empty()) continue;
        // A comma is looked for only in data URIs: "data:audio/wav;base64,AAAA" is cut to "AAAA",
        // while plain base64 is taken whole. Either way the result gets the audio prefix, which
        // marks it as sound in the shared media list.
        const size_t comma = a.rfind("data:", 0) == 0 ? a.find(',') : std::string::npos;
        q.images.push_back(OBX_AUDIO_MEDIA_PREFIX ";base64," + (comma == std::string::npos ? a : a.substr(comma + 1)));
    }
    q.max_context_length = r.whole("max_context_length", maxctx);
    q.max_length = r.whole("max_length", args.defaultgenamt);
    q.temperature = r.real("temperature", 0.75);
    q.top_k = r.whole("top_k", 100);
    q.top_a = r.real("top_a", 0.0);
    q.top_p = r.real("top_p", 0.92);
    q.min_p = r.real("min_p", 0.0);
    q.typical = r.real("typical", 1.0);
    q.tfs = r.real("tfs", 1.0);
    q.nsigma = r.real("nsigma", 0.0);
    q.rep_pen = r.real("rep_pen", 1.0);
    q.rep_pen_range = r.whole("rep_pen_range", 320);
    q.rep_pen_slope = r.real("rep_pen_slope", 1.0);
    q.presence_penalty = r.real("presence_penalty", 0.0);
    q.mirostat = r.whole("mirostat", 0);
    q.mirostat_tau = r.real("mirostat_tau", 5.0);
    q.mirostat_eta = r.real("mirostat_eta", 0.1);
    q.dry_multiplier = r.real("dry_multiplier", 0.0);
    q.dry_base = r.real("dry_base", 1.75);
    q.dry_allowed_length = r.whole("dry_allowed_length", 2);
    q.dry_penalty_last_n = r.whole("dry_penalty_last_n", 320);
    q.xtc_threshold = r.real("xtc_threshold", 0.2);
    q.xtc_probability = r.real("xtc_probability", 0);
    q.sampler_seed = r.whole("sampler_seed", -1);
    q.stop_sequence = r.texts("stop_sequence");
    q.ban_eos_token = r.flag("ban_eos_token", false);
    q.bypass_eos = r.flag("bypass_eos", false);
    q.render_special = r.flag("render_special", false);
    q.grammar = r.text("grammar");
    q.grammar_retain_state = r.flag("grammar_retain_state", false);
    q.dynatemp_range = r.real("dynatemp_range", 0.0);
    q.dynatemp_exponent = r.real("dynatemp_exponent", 1.0);
    q.smoothing_factor = r.real("smoothing_factor", 0.0);
    q.custom_token_bans = r.text("custom_token_bans");
    // banned_strings is read only when banned_tokens is not found; the two lists are never joined.
    q.banned_tokens = r.find("banned_tokens") ? r.texts("banned_tokens") : r.texts("banned_strings");
    q.genkey = r.text("genkey");
    q.trim_stop = r.flag("trim_stop", true);
    q.replace_placeholders = r.flag("replace_instruct_placeholders", false);
    q.logit_bias = r.find("logit_bias");
    q.dry_sequence_breakers = r.find("dry_sequence_breakers");
    q.sampler_order = r.find("sampler_order");
    return q;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// doesn't loop forever. An empty search text would match at every position, hence the early
// return.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    if (from.empty()) return s;
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// An entry of another type than text counts as missing and gives the default.
std::string adapter_text(const json &adapter, const char *key, const char *def) {
    if (adapter.is_object() && adapter.contains(key) && adapter[key].is_string()) return adapter[key].get<std::string>();
    return def;
}

// The instruct placeholders of prompt and memory become the adapter's tags.
void replace_instruct_placeholders(NativeRequest &q, const json &adapter) {
    std::string system_start = adapter_text(adapter, "system_start", "\n### Instruction:\n");
    std::string user_start = adapter_text(adapter, "user_start", "\n### Instruction:\n");
    std::string user_end = adapter_text(adapter, "user_end", "");
    std::string assistant_start = adapter_text(adapter, "assistant_start", "\n### Response:\n");
    std::string assistant_end = adapter_text(adapter, "assistant_end", "");
    // An input tag closes the assistant's turn and opens the user's; an output tag does the
    // reverse. With an adapter without these entries, "{{[INPUT]}}Hi{{[OUTPUT]}}" becomes "\n###
    // Instruction:\nHi\n### Response:\n".
    for (std::string *t : {&q.prompt, &q.memory}) {
        *t = replace_all(*t, "{{[INPUT]}}", assistant_end + user_start);
        *t = replace_all(*t, "{{[OUTPUT]}}", user_end + assistant_start);
        *t = replace_all(*t, "{{[SYSTEM]}}", system_start);
    }
}

// The context is cut to the one allocated, and the length keeps a reserve of
// it for the prompt; both warn.
void fit_lengths(NativeRequest &q) {
    if (q.max_context_length > maxctx) {
        // Only the message is limited to once; the cut below applies to each request that is too
        // large.
        if (showmaxctxwarning.exchange(false))
            utfprint("\n!!! ====== !!!\n(Warning! Request max_context_length=" + std::to_string(q.max_context_length) +
                " exceeds allocated context size of " + std::to_string(maxctx) +
                ". It will be reduced to fit. Consider launching with increased --contextsize to avoid issues. "
                "This message will only show once per session.)\n!!! ====== !!!");
        q.max_context_length = maxctx;
    }
    // For a context of 4096, floor_reserve is 16, hard is 409 and soft is 1638. A max_length of
    // 2458 or more warns, and one above 3687 is cut to 3687: 3000 warns but stays, 4000 becomes
    // 3687. In a context of 100 the 10 percent would be 10, so the floor of 16 decides and the
    // limit is 84.
    int c = q.max_context_length;
    int floor_reserve = std::min(c - 4, 16);
    int hard = std::max(floor_reserve, (int)(c * 0.1));
    int soft = std::max(floor_reserve, (int)(c * 0.4));
    if (q.max_length >= c - soft) {
        utfprint("\n!!! ====== !!!\nWarning: You are trying to generate text with max_length (" +
            std::to_string(q.max_length) + ") near or exceeding max_context_length limit (" + std::to_string(c) +
            ").\nMost of the context will be removed, and your outputs will not be very coherent.\n"
            "Consider launching with increased --contextsize to avoid issues.\n!!! ====== !!!");
        if (q.max_length >= c - hard) q.max_length = c - hard;
    }
}

// The pointers refer to the strings inside v, so v must not be resized or changed afterwards.
// Callers cut their lists to size first.
std::vector<const char *> c_strings(const std::vector<std::string> &v) {
    std::vector<const char *> out;
    for (auto &s : v) out.push_back(s.c_str());
    return out;
}

// The engine record of one request, with the texts and arrays it points to:
// they live as long as this object, which neither copies nor moves.
class GenerationRecord {
  public:
    GenerationRecord(NativeRequest &&q, bool stream_flag);
    GenerationRecord(const GenerationRecord &) = delete;
    GenerationRecord &operator=(const GenerationRecord &) = delete;

    const generation_inputs &inputs() const { return in_; }
    // The stop sequences the engine got (at most stop_token_max).
    const std::vector<std::string> &stops() const { return q_.stop_sequence; }

  private:
    void set_dry_breakers();
    void set_sampler_order();
    void set_logit_biases();

    // Owns the texts that in_ points to. Short strings may keep their characters inside the string
    // object, so a copied or moved record would point into the old one.
    NativeRequest q_;
    std::vector<std::string> breakers_;
    std::vector<const char *> image_ptrs_, breaker_ptrs_, stop_ptrs_, banned_ptrs_;
    std::vector<struct logit_bias> biases_;
    generation_inputs in_{};
};

// The request is moved into q_ before any pointer is taken, so the pointers refer to the strings
// that stay. The setters run here too, because in_ has to be complete when inputs() is first
// called.
GenerationRecord::GenerationRecord(NativeRequest &&q, bool stream_flag) : q_(std::move(q)) {
    in_.prompt = q_.prompt.c_str();
    in_.memory = q_.memory.c_str();
    // Cuts surplus media and pads with empty texts, so each of the images_max pointers is set and
    // none is null.
    q_.images.resize(images_max);
    for (int i = 0; i < images_max; i++) in_.images[i] = q_.images[i].c_str();
    in_.max_context_length = q_.max_context_length;
    in_.max_length = q_.max_length;

    in_.temperature = (float)q_.temperature;
    in_.top_k = q_.top_k;
    in_.top_a = (float)q_.top_a;
    in_.top_p = (float)q_.top_p;
    in_.min_p = (float)q_.min_p;
    in_.typical_p = (float)q_.typical;
    in_.tfs = (float)q_.tfs;
    in_.nsigma = (float)q_.nsigma;
    in_.rep_pen = (float)q_.rep_pen;
    in_.rep_pen_range = q_.rep_pen_range;
    in_.rep_pen_slope = (float)q_.rep_pen_slope;
    in_.presence_penalty = (float)q_.presence_penalty;
    in_.stream_sse = stream_flag;
    in_.grammar = q_.grammar.c_str();
    in_.grammar_retain_state = q_.grammar_retain_state;
    in_.allow_eos_token = !q_.ban_eos_token;
    in_.bypass_eos_token = q_.bypass_eos;
    in_.render_special = q_.render_special;
    in_.dynatemp_range = (float)q_.dynatemp_range;
    in_.dynatemp_exponent = (float)q_.dynatemp_exponent;
    in_.smoothing_factor = (float)q_.smoothing_factor;
    in_.dry_multiplier = (float)q_.dry_multiplier;
    in_.dry_base = (float)q_.dry_base;
    in_.dry_allowed_length = q_.dry_allowed_length;
    in_.dry_penalty_last_n = q_.dry_penalty_last_n;
    in_.xtc_threshold = (float)q_.xtc_threshold;
    in_.xtc_probability = (float)q_.xtc_probability;
    // Other modes leave the three fields at zero. This must come before set_sampler_order, which
    // reads in_.mirostat to decide on its warning.
    if (q_.mirostat == 1 || q_.mirostat == 2) {
        in_.mirostat = q_.mirostat;
        in_.mirostat_tau = (float)q_.mirostat_tau;
        in_.mirostat_eta = (float)q_.mirostat_eta;
    }

    set_dry_breakers();
    set_sampler_order();
    in_.seed = q_.sampler_seed;

    // Cut before the pointers are taken, and in q_ itself, so that stops() later gives the
    // trimming the same list the engine worked with.
    if ((int)q_.stop_sequence.size() > stop_token_max) q_.stop_sequence.resize(stop_token_max);
    stop_ptrs_ = c_strings(q_.stop_sequence);
    in_.stop_sequence_len = (int)q_.stop_sequence.size();
    in_.stop_sequence = stop_ptrs_.data();

    set_logit_biases();

    // Same order as for the stop sequences: cut the list, then point into it.
    if ((int)q_.banned_tokens.size() > ban_token_max) q_.banned_tokens.resize(ban_token_max);
    banned_ptrs_ = c_strings(q_.banned_tokens);
    in_.banned_tokens_len = (int)q_.banned_tokens.size();
    in_.banned_tokens = banned_ptrs_.data();
}

// A list of texts, or such a list encoded as JSON text; only with DRY in use.
void GenerationRecord::set_dry_breakers() {
    if (q_.dry_multiplier > 0 && q_.dry_sequence_breakers) {
        const json *b = q_.dry_sequence_breakers;
        // A copy, because a request that sends the list as JSON text has it replaced by the parsed
        // result.
        json list = *b;
        bool ok = true;
        if (b->is_string()) {
            std::string error;
            if (!json_try_parse(b->get<std::string>(), list, &error)) {
                utfprint("ERROR: dry_sequence_breakers must be an array of strings or a json encoded array of strings. "
                    "Could not parse '" + b->get<std::string>() + "': " + error);
                ok = false;
            }
        }
        // Entries that are not texts are skipped without a message, and reading stops adding at
        // dry_seq_break_max.
        if (ok && list.is_array())
            for (auto &e : list)
                if (e.is_string() && (int)breakers_.size() < dry_seq_break_max) breakers_.push_back(e.get<std::string>());
    }
    // Runs on each path, so without DRY or after a parse error the engine gets a length of 0.
    // breakers_ has to be complete by now, as growing it could move its strings.
    breaker_ptrs_ = c_strings(breakers_);
    in_.dry_sequence_breakers_len = (int)breakers_.size();
    in_.dry_sequence_breakers = breaker_ptrs_.data();
}

void GenerationRecord::set_sampler_order() {
    const json *order = q_.sampler_order;
    // An order that is missing, not a list, empty or too long is ignored without a message, and
    // sampler_len stays 0.
    if (!order || !order->is_array() || order->empty() || (int)order->size() > sampler_order_max) return;
    try {
        for (size_t i = 0; i < order->size(); i++) {
            const json &e = (*order)[i];
            if (!e.is_number_integer() && !e.is_number_unsigned())
                throw std::invalid_argument("invalid literal for int(): " + json_dumps(e));
            in_.sampler_order[i] = e.get<int>();
        }
        // Set after the loop, so the length never covers an order that was only partly read.
        in_.sampler_len = (int)order->size();
        // Looks only at the ends of the order: it warns unless the first is 6 and the last is 5.
        // The exchange stands last in the condition, so the one message isn't used up by an order
        // that needs none.
        if (in_.mirostat == 0 && (in_.sampler_order[0] != 6 || in_.sampler_order[in_.sampler_len - 1] != 5) &&
            showsamplerwarning.exchange(false))
            utfprint("\n(Note: Non-default sampler_order detected. Recommended sampler values are [6,0,1,3,4,2,5]. "
                "This message will only show once per session.)");
    } catch (const std::exception &e) {
        utfprint(std::string("ERROR: sampler_order must be a list of integers: ") + e.what());
        in_.sampler_len = 0;
    }
}

// The logit bias map joined by the custom token bans, in map order.
void GenerationRecord::set_logit_biases() {
    json bias_map = json::object();
    bool invalid = false;
    // A logit_bias of a wrong type is reported but doesn't end the request: the map stays empty
    // and the token bans still apply.
    if (const json *lb = q_.logit_bias) {
        if (lb->is_object()) bias_map = *lb;
        else invalid = true;
    }
    const std::string &bans = q_.custom_token_bans;
    // Splits at commas and takes pieces made only of digits: "13, 42,x" bans 13 and 42 and drops
    // "x" without a message. Each ban is written over a bias the request gave under the same key.
    for (size_t start = 0; !bans.empty() && start <= bans.size();) {
        size_t comma = bans.find(',', start);
        std::string piece = str_strip(bans.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        bool digits = !piece.empty();
        // The cast is needed because isdigit is undefined for negative values, which bytes above
        // 127 can be in a plain char.
        for (char c : piece) digits = digits && isdigit((unsigned char)c);
        if (digits) bias_map[piece] = bias_min_value;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (invalid) utfprint("Logit bias dictionary is invalid: logit_bias must be a map of token ids to biases");
    // A skipped entry takes a place too, as token -1 with bias 0, so it counts towards
    // logit_bias_max.
    for (auto it = bias_map.begin(); it != bias_map.end() && (int)biases_.size() < logit_bias_max; ++it) {
        struct logit_bias b{-1, 0.0f};
        try {
            // Request only holds a reference, but brace initialization of this aggregate keeps the
            // temporary JSON alive as long as kv. A constructor taking the JSON would lose that
            // and leave the reference dangling.
            Request kv{json::object({{"id", it.key()}, {"bias", it.value()}})};
            int id = kv.whole("id", -1);
            double bias = kv.real("bias", 0.0);
            // real() answers a null with its default of 0.0, so without this check a null bias
            // would pass as a real bias of zero.
            if (!kv.find("bias")) throw std::invalid_argument("bias is null");
            b.token_id = id < 0 ? -1 : id;
            b.bias = (float)std::clamp(bias, bias_min_value, bias_max_value);
        } catch (const std::exception &e) {
            b = {-1, 0.0f};
            utfprint(std::string("Skipped unparsable logit bias:") + e.what());
        }
        biases_.push_back(b);
    }
    in_.logit_biases_len = (int)biases_.size();
    in_.logit_biases = biases_.data();
}

// True (once) when an abort was asked for this genkey before its request started.
bool take_deferred_abort(const std::string &genkey) {
    // Comparison and clearing happen under one lock, so a pending abort stops one request only.
    // Another key leaves it in place, and a request without a key never takes it.
    return !genkey.empty() && pendingabortkey.with([&](std::string &pending) {
        if (pending.empty() || pending != genkey) return false;
        pending.clear();
        return true;
    });
}

// Cuts the text at the earliest stop sequence.
void trim_at_stop(std::string &text, const std::vector<std::string> &stops) {
    // Each stop is searched in the uncut text and the smallest position wins: "abXcdY" with the
    // stops "Y" and "X" is cut at 2, to "ab". npos is the largest value, so a stop that isn't
    // found never wins the min.
    size_t cut = std::string::npos;
    for (auto &s : stops)
        if (!s.empty()) cut = std::min(cut, text.find(s));
    if (cut != std::string::npos) text.resize(cut);
}

} // namespace

// ---------------------------------------------------------------- generate

json generate(const json &genparams, bool stream_flag, int slot) {
    // Conversion errors are thrown from here, before the shared key, the counter or the slot board
    // change.
    NativeRequest request = read_native_request(genparams);
    if (request.replace_placeholders) replace_instruct_placeholders(request, chatcompl_adapter.get());
    fit_lengths(request);
    // Taken out now because the request is moved into the record below and can't be read after
    // that.
    const std::string genkey = request.genkey;
    const bool trim_stop = request.trim_stop;
    // Stays in scope until the function ends, so the texts and arrays the engine reads through
    // inputs() outlive the call.
    GenerationRecord record(std::move(request), stream_flag);

    currentusergenkey.set(genkey);
    totalgens++;
    // Checked after the key is published and the request counted, but before the slot is marked:
    // an aborted request reaches neither the board nor the engine.
    if (take_deferred_abort(genkey)) {
        utfprint("\nDeferred Abort for GenKey: " + genkey);
        return json{{"text", ""}, {"status", -1}, {"stopreason", OBX_STOP_NO_RESULT},
                    {"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};
    }

    // Marked before the blocking engine call, so that a control that names this key finds the slot
    // while the generation runs.
    slot_keys::started(slot, genkey);
    generation_outputs out = TextSlot{slot}.generate(record.inputs());
    slot_keys::finished(slot);
    // Any status but 1 gives an empty text, so the text of a failed generation shows up only under
    // "error" below.
    std::string text = out.status == 1 && out.text ? utf8_drop_invalid(out.text) : "";
    if (trim_stop) trim_at_stop(text, record.stops());
    json result{{"text", text}, {"status", out.status}, {"stopreason", out.stopreason},
                {"prompt_tokens", out.prompt_tokens}, {"completion_tokens", out.completion_tokens}};
    // A failed generation may say why (a lost RPC worker); the answer becomes an error.
    if (out.status == 0 && out.text && *out.text) result["error"] = utf8_drop_invalid(out.text);
    return result;
}

// A count at or above this is answered as 0 (an empty id list).
static constexpr int32_t token_ids_cap = 50000;

// The engine keeps each thread's last ids until that thread's next count, and
// server threads live as long as the program: after a large count, counting ""
// lets the engine drop them.
static void release_engine_ids() { handle->token_count("", 0); }

// Whether a long text surely has token_ids_cap tokens or more, found by
// counting it in bounded pieces so the engine never holds the whole text's
// tokens. Piece edges can change a few tokens each; the margin covers them.
static bool surely_over_token_cap(std::string_view text, bool special) {
    // The piece count feeds the margin below, since each cut can shift the total a little.
    size_t pieces = 0;
    long long total = 0;
    size_t pos = 0;
    bool over = false;
    while (pos < text.size() && !over) {
        size_t end = std::min(text.size(), pos + tokenize_piece_bytes);
        // The last piece ends with the text and needs no adjusting. Elsewhere the cut moves back
        // behind a blank less than 4096 bytes away, then off any UTF-8 continuation byte; the
        // bound of pos + 1 makes each piece at least one byte, so the loop always advances.
        if (end < text.size()) {
            // cut after a blank when one is near, and never inside a UTF-8 sequence
            size_t blank = text.find_last_of(" \n", end - 1);
            if (blank != std::string_view::npos && blank > pos && end - blank < 4096) end = blank + 1;
            while (end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
        }
        // A copy, because the engine takes a NUL-terminated text and a view into the middle has no
        // end mark.
        std::string piece(text.substr(pos, end - pos));
        // Special tokens are asked for with the first piece only; otherwise each piece would add
        // them to the total again.
        token_count_outputs out = handle->token_count(piece.c_str(), special && pos == 0 ? 1 : 0);
        if (out.count < 0) break; // the engine refused a piece: count the whole text as before
        total += out.count;
        pieces++;
        // The threshold grows with the cuts: 50072 after one piece, 50144 after ten. A text near
        // the cap stays under it and is counted exactly by the caller.
        over = total >= token_ids_cap + 64 + 8 * (long long)pieces;
        pos = end;
    }
    // Reached from each way out of the loop, so the last piece's ids are not kept either.
    release_engine_ids();
    return over;
}

std::vector<int> tokenize_ids(const std::string &countprompt, bool tcaddspecial) {
    // The engine reads the text up to its first NUL.
    std::string_view text(countprompt.c_str());
    // Returning early gives the same empty list that the full count would end in, without the
    // engine holding all the tokens. If the answer is no, the exact count follows.
    if (text.size() > tokenize_piece_bytes && surely_over_token_cap(text, tcaddspecial)) return {};
    token_count_outputs out = handle->token_count(countprompt.c_str(), tcaddspecial ? 1 : 0);
    // A failed count, a count at the cap or missing ids all become 0, which makes the copied range
    // below empty; 49999 ids are still returned.
    int count = out.count < 0 || out.count >= token_ids_cap || !out.ids ? 0 : out.count;
    std::vector<int> ids(out.ids, out.ids + count);
    // Must follow the copy into ids, because the count of "" replaces the engine's list that
    // out.ids points to.
    if (out.count >= 4096) release_engine_ids();
    return ids;
}

std::string detokenize_ids(const std::vector<int> &tokids) {
    // At most 65535 ids are turned into text; a longer list gives an empty text without a library
    // call.
    if (tokids.empty() || tokids.size() >= 65536) return "";
    // The record takes a pointer to int32_t, so the ids are copied into a local vector that lives
    // past the call.
    std::vector<int32_t> ids(tokids.begin(), tokids.end());
    token_count_outputs in{(int32_t)ids.size(), ids.data()};
    const char *text = handle->detokenize(in);
    return text ? utf8_drop_invalid(text) : "";
}
