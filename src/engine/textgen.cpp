// Text model load and the generation call: settings and native requests
// become the engine's records here.
#include "engine/textgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "settings/limits.h"
#include "settings/settings.h"

int maxctx = 4096;
std::atomic<int> totalgens{0};
Locked<std::string> currentusergenkey;
Locked<std::string> pendingabortkey;
Locked<json> chatcompl_adapter;

static std::atomic<bool> showmaxctxwarning{true};
static std::atomic<bool> showsamplerwarning{true};

static void say(const std::string &text) {
    fputs((text + "\n").c_str(), stdout);
    fflush(stdout);
}

// ---------------------------------------------------------------- load

bool load_model(const std::string &model_filename) {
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

    if (args.usecublas && !args.usecublas->empty()) {
        const auto &w = *args.usecublas;
        auto has = [&](const char *word) { return std::find(w.begin(), w.end(), word) != w.end(); };
        in.low_vram = has("lowvram");
        in.use_mmq = !has("nommq");
        in.use_rowsplit = has("rowsplit");
    }
    in.use_mmap = args.usemmap;
    in.use_mlock = args.usemlock;

    std::string lora, lora_base;
    if (args.lora && !args.lora->empty()) {
        lora = (*args.lora)[0];
        in.use_mmap = false;
        if (args.lora->size() > 1) lora_base = (*args.lora)[1];
    }
    in.lora_filename = lora.c_str();
    in.lora_base = lora_base.c_str();

    in.draftmodel_filename = args.draftmodel.c_str();
    in.draft_amount = args.draftamount;
    in.draft_gpulayers = args.draftgpulayers;
    for (int n = 0; n < tensor_split_max; n++) {
        in.draft_gpusplit[n] = args.draftgpusplit && n < (int)args.draftgpusplit->size() ? (float)(*args.draftgpusplit)[n] : 0;
        in.tensor_split[n] = args.tensor_split && n < (int)args.tensor_split->size() ? (float)(*args.tensor_split)[n] : 0;
    }
    in.mmproj_filename = args.mmproj.c_str();
    in.visionmaxres = std::clamp(args.visionmaxres, 512, 2048);

    if (args.quantkv > 0 && args.flashattention) {
        in.quant_k = in.quant_v = args.quantkv;
    } else if (args.quantkv > 0) {
        in.quant_k = args.quantkv;
        in.quant_v = 0;
        say("\nWarning: quantkv was used without flashattention! This is NOT RECOMMENDED!\n"
            "Only K cache can be quantized, and performance can suffer.\n"
            "In some cases, it might even use more VRAM when doing a full offload.\n"
            "You are strongly encouraged to use flashattention if you want to use quantkv.");
    }

    in.rope_freq_scale = args.ropeconfig.empty() ? 0.0f : (float)args.ropeconfig[0];
    in.rope_freq_base = args.ropeconfig.size() > 1 ? (float)args.ropeconfig[1] : 10000.0f;

    in = set_backend_props(in);
    return handle->load_model(in);
}

// ---------------------------------------------------------------- request values

namespace {

// Python-like reads of one native request's members; a value that does not
// convert throws std::invalid_argument with Python's wording.
struct Request {
    const json &p;
    const json *find(const char *key) const { return request_value(p, key); }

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
        for (auto &e : *v) {
            if (e.is_null()) out.emplace_back();
            else if (e.is_string()) out.push_back(e.get<std::string>());
            else throw std::invalid_argument(std::string(key) + " must be a list of texts");
        }
        return out;
    }
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    if (from.empty()) return s;
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

std::string adapter_text(const json &adapter, const char *key, const char *def) {
    if (adapter.is_object() && adapter.contains(key) && adapter[key].is_string()) return adapter[key].get<std::string>();
    return def;
}

std::vector<const char *> c_strings(const std::vector<std::string> &v) {
    std::vector<const char *> out;
    for (auto &s : v) out.push_back(s.c_str());
    return out;
}

} // namespace

// ---------------------------------------------------------------- generate

json generate(const json &genparams, bool stream_flag) {
    Request r{genparams};

    // 1. Read and convert every field.
    std::string prompt = r.text("prompt");
    std::string memory = r.text("memory");
    std::vector<std::string> images = r.texts("images");
    int max_context_length = r.whole("max_context_length", maxctx);
    int max_length = r.whole("max_length", args.defaultgenamt);
    double temperature = r.real("temperature", 0.75);
    int top_k = r.whole("top_k", 100);
    double top_a = r.real("top_a", 0.0), top_p = r.real("top_p", 0.92), min_p = r.real("min_p", 0.0);
    double typical = r.real("typical", 1.0), tfs = r.real("tfs", 1.0), nsigma = r.real("nsigma", 0.0);
    double rep_pen = r.real("rep_pen", 1.0);
    int rep_pen_range = r.whole("rep_pen_range", 320);
    double rep_pen_slope = r.real("rep_pen_slope", 1.0), presence_penalty = r.real("presence_penalty", 0.0);
    int mirostat = r.whole("mirostat", 0);
    double mirostat_tau = r.real("mirostat_tau", 5.0), mirostat_eta = r.real("mirostat_eta", 0.1);
    double dry_multiplier = r.real("dry_multiplier", 0.0), dry_base = r.real("dry_base", 1.75);
    int dry_allowed_length = r.whole("dry_allowed_length", 2), dry_penalty_last_n = r.whole("dry_penalty_last_n", 320);
    double xtc_threshold = r.real("xtc_threshold", 0.2), xtc_probability = r.real("xtc_probability", 0);
    int sampler_seed = r.whole("sampler_seed", -1);
    std::vector<std::string> stop_sequence = r.texts("stop_sequence");
    bool ban_eos_token = r.flag("ban_eos_token", false), bypass_eos = r.flag("bypass_eos", false);
    bool render_special = r.flag("render_special", false);
    std::string grammar = r.text("grammar");
    bool grammar_retain_state = r.flag("grammar_retain_state", false);
    double dynatemp_range = r.real("dynatemp_range", 0.0), dynatemp_exponent = r.real("dynatemp_exponent", 1.0);
    double smoothing_factor = r.real("smoothing_factor", 0.0);
    std::string custom_token_bans = r.text("custom_token_bans");
    std::vector<std::string> banned_tokens = r.find("banned_tokens") ? r.texts("banned_tokens") : r.texts("banned_strings");
    std::string genkey = r.text("genkey");
    bool trim_stop = r.flag("trim_stop", true);
    bool replace_placeholders = r.flag("replace_instruct_placeholders", false);

    generation_inputs in{};

    // 2. Instruct placeholders.
    if (replace_placeholders) {
        json adapter = chatcompl_adapter.get();
        std::string system_start = adapter_text(adapter, "system_start", "\n### Instruction:\n");
        std::string user_start = adapter_text(adapter, "user_start", "\n### Instruction:\n");
        std::string user_end = adapter_text(adapter, "user_end", "");
        std::string assistant_start = adapter_text(adapter, "assistant_start", "\n### Response:\n");
        std::string assistant_end = adapter_text(adapter, "assistant_end", "");
        for (std::string *t : {&prompt, &memory}) {
            *t = replace_all(*t, "{{[INPUT]}}", assistant_end + user_start);
            *t = replace_all(*t, "{{[OUTPUT]}}", user_end + assistant_start);
            *t = replace_all(*t, "{{[SYSTEM]}}", system_start);
        }
    }

    // 3. Custom token bans join the logit bias map.
    json bias_map = json::object();
    bool logit_bias_invalid = false;
    if (const json *lb = r.find("logit_bias")) {
        if (lb->is_object()) bias_map = *lb;
        else logit_bias_invalid = true;
    }
    if (!custom_token_bans.empty()) {
        size_t start = 0;
        while (start <= custom_token_bans.size()) {
            size_t comma = custom_token_bans.find(',', start);
            std::string piece = str_strip(custom_token_bans.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            bool digits = !piece.empty();
            for (char c : piece) digits = digits && isdigit((unsigned char)c);
            if (digits) bias_map[piece] = bias_min_value;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }

    // 4. Texts.
    in.prompt = prompt.c_str();
    in.memory = memory.c_str();
    images.resize(images_max);
    for (int i = 0; i < images_max; i++) in.images[i] = images[i].c_str();

    // 5. Context limit.
    if (max_context_length > maxctx) {
        if (showmaxctxwarning.exchange(false))
            say("\n!!! ====== !!!\n(Warning! Request max_context_length=" + std::to_string(max_context_length) +
                " exceeds allocated context size of " + std::to_string(maxctx) +
                ". It will be reduced to fit. Consider launching with increased --contextsize to avoid issues. "
                "This message will only show once per session.)\n!!! ====== !!!");
        max_context_length = maxctx;
    }
    in.max_context_length = max_context_length;

    // 6. Length limit: keep a reserve of the context for the prompt.
    {
        int c = max_context_length;
        int floor_reserve = std::min(c - 4, 16);
        int hard = std::max(floor_reserve, (int)(c * 0.1));
        int soft = std::max(floor_reserve, (int)(c * 0.4));
        if (max_length >= c - soft) {
            say("\n!!! ====== !!!\nWarning: You are trying to generate text with max_length (" +
                std::to_string(max_length) + ") near or exceeding max_context_length limit (" + std::to_string(c) +
                ").\nMost of the context will be removed, and your outputs will not be very coherent.\n"
                "Consider launching with increased --contextsize to avoid issues.\n!!! ====== !!!");
            if (max_length >= c - hard) max_length = c - hard;
        }
    }
    in.max_length = max_length;

    // 7. Plain sampler fields.
    in.temperature = (float)temperature;
    in.top_k = top_k;
    in.top_a = (float)top_a;
    in.top_p = (float)top_p;
    in.min_p = (float)min_p;
    in.typical_p = (float)typical;
    in.tfs = (float)tfs;
    in.nsigma = (float)nsigma;
    in.rep_pen = (float)rep_pen;
    in.rep_pen_range = rep_pen_range;
    in.rep_pen_slope = (float)rep_pen_slope;
    in.presence_penalty = (float)presence_penalty;
    in.stream_sse = stream_flag;
    in.grammar = grammar.c_str();
    in.grammar_retain_state = grammar_retain_state;
    in.allow_eos_token = !ban_eos_token;
    in.bypass_eos_token = bypass_eos;
    in.render_special = render_special;
    in.dynatemp_range = (float)dynatemp_range;
    in.dynatemp_exponent = (float)dynatemp_exponent;
    in.smoothing_factor = (float)smoothing_factor;
    in.dry_multiplier = (float)dry_multiplier;
    in.dry_base = (float)dry_base;
    in.dry_allowed_length = dry_allowed_length;
    in.dry_penalty_last_n = dry_penalty_last_n;
    in.xtc_threshold = (float)xtc_threshold;
    in.xtc_probability = (float)xtc_probability;

    // 8. Mirostat.
    if (mirostat == 1 || mirostat == 2) {
        in.mirostat = mirostat;
        in.mirostat_tau = (float)mirostat_tau;
        in.mirostat_eta = (float)mirostat_eta;
    }

    // 9. DRY sequence breakers.
    std::vector<std::string> breakers;
    if (dry_multiplier > 0) {
        if (const json *b = r.find("dry_sequence_breakers")) {
            json list = *b;
            bool ok = true;
            if (b->is_string()) {
                std::string error;
                if (!json_try_parse(b->get<std::string>(), list, &error)) {
                    say("ERROR: dry_sequence_breakers must be an array of strings or a json encoded array of strings. "
                        "Could not parse '" + b->get<std::string>() + "': " + error);
                    ok = false;
                }
            }
            if (ok && list.is_array())
                for (auto &e : list)
                    if (e.is_string() && (int)breakers.size() < dry_seq_break_max) breakers.push_back(e.get<std::string>());
        }
    }
    std::vector<const char *> breaker_ptrs = c_strings(breakers);
    in.dry_sequence_breakers_len = (int)breakers.size();
    in.dry_sequence_breakers = breaker_ptrs.data();

    // 10. Sampler order.
    if (const json *order = r.find("sampler_order"); order && order->is_array() && !order->empty() &&
                                                      (int)order->size() <= sampler_order_max) {
        try {
            for (size_t i = 0; i < order->size(); i++) {
                const json &e = (*order)[i];
                if (!e.is_number_integer() && !e.is_number_unsigned())
                    throw std::invalid_argument("invalid literal for int(): " + json_dumps(e));
                in.sampler_order[i] = e.get<int>();
            }
            in.sampler_len = (int)order->size();
            if (in.mirostat == 0 && (in.sampler_order[0] != 6 || in.sampler_order[in.sampler_len - 1] != 5) &&
                showsamplerwarning.exchange(false))
                say("\n(Note: Non-default sampler_order detected. Recommended sampler values are [6,0,1,3,4,2,5]. "
                    "This message will only show once per session.)");
        } catch (const std::exception &e) {
            say(std::string("ERROR: sampler_order must be a list of integers: ") + e.what());
            in.sampler_len = 0;
        }
    }

    // 11. Seed.
    in.seed = sampler_seed;

    // 12. Stop sequences.
    if ((int)stop_sequence.size() > stop_token_max) stop_sequence.resize(stop_token_max);
    std::vector<const char *> stop_ptrs = c_strings(stop_sequence);
    in.stop_sequence_len = (int)stop_sequence.size();
    in.stop_sequence = stop_ptrs.data();

    // 13. Logit biases, in map order.
    std::vector<struct logit_bias> biases;
    if (logit_bias_invalid) say("Logit bias dictionary is invalid: logit_bias must be a map of token ids to biases");
    for (auto it = bias_map.begin(); it != bias_map.end() && (int)biases.size() < logit_bias_max; ++it) {
        struct logit_bias b{-1, 0.0f};
        try {
            Request kv{json::object({{"id", it.key()}, {"bias", it.value()}})};
            int id = kv.whole("id", -1);
            double bias = kv.real("bias", 0.0);
            if (!kv.find("bias")) throw std::invalid_argument("bias is null");
            b.token_id = id < 0 ? -1 : id;
            b.bias = (float)std::clamp(bias, bias_min_value, bias_max_value);
        } catch (const std::exception &e) {
            b = {-1, 0.0f};
            say(std::string("Skipped unparsable logit bias:") + e.what());
        }
        biases.push_back(b);
    }
    in.logit_biases_len = (int)biases.size();
    in.logit_biases = biases.data();

    // 14. Banned strings.
    if ((int)banned_tokens.size() > ban_token_max) banned_tokens.resize(ban_token_max);
    std::vector<const char *> banned_ptrs = c_strings(banned_tokens);
    in.banned_tokens_len = (int)banned_tokens.size();
    in.banned_tokens = banned_ptrs.data();

    // 15. Bookkeeping.
    currentusergenkey.set(genkey);
    totalgens++;

    // 16. A queued request whose abort was asked before it started.
    bool deferred = !genkey.empty() && pendingabortkey.with([&](std::string &pending) {
        if (pending.empty() || pending != genkey) return false;
        pending.clear();
        return true;
    });
    if (deferred) {
        say("\nDeferred Abort for GenKey: " + genkey);
        return json{{"text", ""}, {"status", -1}, {"stopreason", OBX_STOP_NO_RESULT},
                    {"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};
    }

    // 17-18. Run and decode.
    generation_outputs out = handle->generate(in);
    std::string text = out.status == 1 && out.text ? utf8_drop_invalid(out.text) : "";

    // 19. Cut at the earliest stop sequence.
    if (trim_stop) {
        size_t cut = std::string::npos;
        for (auto &s : stop_sequence)
            if (!s.empty()) cut = std::min(cut, text.find(s));
        if (cut != std::string::npos) text.resize(cut);
    }

    return json{{"text", text}, {"status", out.status}, {"stopreason", out.stopreason},
                {"prompt_tokens", out.prompt_tokens}, {"completion_tokens", out.completion_tokens}};
}

std::vector<int> tokenize_ids(const std::string &countprompt, bool tcaddspecial) {
    token_count_outputs out = handle->token_count(countprompt.c_str(), tcaddspecial ? 1 : 0);
    int count = out.count < 0 || out.count >= 50000 || !out.ids ? 0 : out.count;
    return std::vector<int>(out.ids, out.ids + count);
}

std::string detokenize_ids(const std::vector<int> &tokids) {
    if (tokids.empty() || tokids.size() >= 65536) return "";
    std::vector<int32_t> ids(tokids.begin(), tokids.end());
    token_count_outputs in{(int32_t)ids.size(), ids.data()};
    const char *text = handle->detokenize(in);
    return text ? utf8_drop_invalid(text) : "";
}
