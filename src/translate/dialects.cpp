/*
 * Rewrites a decoded request body in place until it holds the native generation fields, whichever
 * dialect it arrived in. transform_genparams settles the repetition penalty for all dialects, then
 * hands over to one translator; the chat dialects go through translate_openai_common and then
 * assemble_chat. Order matters throughout: Ollama options overwrite the common defaults, the
 * instruct tags are then appended to the stop list, and an unlimited length is computed last
 * because it needs the finished prompt. Engine calls and settings reach the translators through
 * TranslateEnv, which process_translate_env fills for the running process.
 */
#include "translate/dialects.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/textgen.h"
#include "settings/settings.h"
#include "translate/chat.h"

namespace {

// Raised with answer == false, the class of values that fail to convert; key is reported as the
// offending parameter.
[[noreturn]] void not_convertible(const char *key, const json &v, const char *kind) {
    throw TranslateError(std::string("The value of \"") + key + "\" is not " + kind + ": " + json_dumps(v), false,
                         400, "bad_input", key);
}

double real_of(const json &g, const char *key, double def) {
    const json *v = request_value(g, key);
    if (!v) return def;
    double d;
    if (!to_real(*v, d)) not_convertible(key, *v, "a number");
    return d;
}

// The key serves only the error message, so callers pass the name the client used, not the native
// one.
long long whole_value(const json &v, const char *key) {
    long long n;
    if (!to_whole(v, n)) not_convertible(key, v, "a whole number");
    return n;
}

// A seed: the whole number when the value converts, otherwise the value as it came.
json seed_of(const json &v) {
    long long n;
    return to_whole(v, n) ? json(n) : v;
}

// The first of the keys that is present (and not null), else null.
const json *first_of(const json &g, std::initializer_list<const char *> keys, const char **which = nullptr) {
    // The order of the list is the priority. On a miss, which is left untouched, so a caller can
    // preset the name to report for its default.
    for (const char *k : keys)
        if (const json *v = request_value(g, k)) {
            if (which) *which = k;
            return v;
        }
    return nullptr;
}

// Stop strings as a list: a list as it is, one text as a list of one, anything else none.
json stop_list(const json *v) {
    // The result is an array in every case, which lets callers append to it without checking.
    if (!v) return json::array();
    if (v->is_array()) return *v;
    if (v->is_string()) return json::array({*v});
    return json::array();
}

void translate_legacy(json &g, const TranslateEnv &env) {
    const json *text = request_value(g, "text");
    // A missing text becomes an empty prompt rather than an error.
    g["prompt"] = text ? *text : json("");
    const json *top_k = request_value(g, "top_k");
    g["top_k"] = top_k ? whole_value(*top_k, "top_k") : 100;
    const json *max = request_value(g, "max");
    g["max_length"] = max ? whole_value(*max, "max") : (long long)env.defaultgenamt;
}

// Fields shared by the OpenAI text and chat dialects and the Ollama chat dialect.
// Returns the adapter for this request.
json translate_openai_common(json &g, Dialect dialect, const TranslateEnv &env) {
    json adapter = env.adapter.is_object() ? env.adapter : json::object();
    if (const json *own = request_value(g, "adapter")) {
        if (!own->is_object())
            throw TranslateError("\"adapter\" must be an object of instruct tags.", true, 400, "bad_input", "adapter");
        // The request's adapter replaces the one in force as a whole. Nothing is merged, so a tag
        // it lacks falls back to the built-in default, not to the loaded adapter's tag.
        adapter = *own;
    }

    json default_length = env.defaultgenamt;
    // An adapter's own length outranks the configured default for chat only; plain text completion
    // ignores it.
    if (dialect != Dialect::oai_text && adapter.contains("max_length") && !adapter["max_length"].is_null())
        default_length = adapter["max_length"];
    const char *which = "max_length";
    const json *length = first_of(g, {"max_tokens", "max_completion_tokens"}, &which);
    // max_tokens wins over max_completion_tokens when both are sent. If neither is, the default
    // passes through the same conversion, so a malformed adapter length is refused under the name
    // "max_length".
    g["max_length"] = whole_value(length ? *length : default_length, which);

    const char *pname = "presence_penalty";
    // Only one penalty takes effect: with both sent, presence_penalty is used and
    // frequency_penalty is not read. Either one ends up in the native presence_penalty.
    const json *penalty = first_of(g, {"presence_penalty", "frequency_penalty"}, &pname);
    double presence = 0.0;
    if (penalty && !to_real(*penalty, presence)) not_convertible(pname, *penalty, "a number");
    g["presence_penalty"] = presence;

    // Members are looked up afresh after each write, because a write into g can invalidate
    // pointers obtained earlier.
    g["stop_sequence"] = stop_list(request_value(g, "stop"));
    const json *seed = request_value(g, "seed");
    g["sampler_seed"] = seed ? seed_of(*seed) : json(-1);
    const json *mirostat = request_value(g, "mirostat_mode");
    g["mirostat"] = mirostat ? *mirostat : json(0);
    return adapter;
}

// OpenAI allows a list of prompts; one text in a list is taken as that text,
// anything else cannot be generated and is refused before it reaches the engine.
void check_text_prompt(json &g) {
    const json *prompt = request_value(g, "prompt");
    if (!prompt || prompt->is_string()) return;
    if (prompt->is_array() && prompt->size() == 1 && (*prompt)[0].is_string()) {
        // The element is copied first, as it lives inside the very value being replaced.
        g["prompt"] = json((*prompt)[0]);
        return;
    }
    throw TranslateError("The prompt must be a text (or a list holding exactly one text).", true, 400, "bad_input",
                         "prompt");
}

void translate_interrogate(json &g, const TranslateEnv &env) {
    const json *image = request_value(g, "image");
    g["images"] = json::array({image ? *image : json("")});
    g["max_length"] = 42;
    // The adapter in force supplies the tags here; an "adapter" member in the request is not
    // consulted.
    g["prompt"] = adapter_tag(env.adapter, "user_start", "### Instruction:") +
                  " In one sentence, write a descriptive caption for this image.\n" +
                  adapter_tag(env.adapter, "assistant_start", "### Response:");
}

// A text member (empty when not given); any other value is refused.
std::string text_member(const json &g, const char *key) {
    const json *v = request_value(g, key);
    if (!v) return "";
    if (!v->is_string())
        throw TranslateError(std::string("\"") + key + "\" must be a text.", true, 400, "bad_input", key);
    return v->get<std::string>();
}

// Ollama's "options" onto the native request. Returns true when num_predict
// asks for no limit (-1, or -2 "until the context is full"): the caller sizes
// the length once the prompt is known.
bool apply_ollama_options(json &g) {
    // A copy: writing into g may move its members.
    const json *given = request_value(g, "options");
    if (!given || !given->is_object() || given->empty()) return false;
    // The copy keeps the lookups below valid while g is being written.
    const json options = *given;
    static const std::pair<const char *, const char *> copied[] = {
        {"num_predict", "max_length"}, {"num_ctx", "max_context_length"}, {"temperature", "temperature"},
        {"top_k", "top_k"},            {"top_p", "top_p"},
    };
    // Values are copied unconverted and overwrite what was set before, so num_predict replaces the
    // default length already stored for a chat. num_ctx lands in max_context_length, where
    // fill_context_length reads it.
    for (auto [from, to] : copied)
        if (const json *v = request_value(options, from)) g[to] = *v;
    if (const json *seed = request_value(options, "seed")) g["sampler_seed"] = seed_of(*seed);
    // Replaces the stop list instead of extending it, so this must run before the instruct tags
    // are appended.
    if (const json *stop = request_value(options, "stop")) g["stop_sequence"] = stop_list(stop);
    long long n;
    const json *predict = request_value(options, "num_predict");
    // Every negative number means no limit, not just -1 and -2. The negative value already copied
    // to max_length is then overwritten by fill_context_length.
    return predict && to_whole(*predict, n) && n < 0;
}

// The length of a generation that runs until a stop or until the context is
// full: what the context leaves after the prompt.
void fill_context_length(json &g, const TranslateEnv &env) {
    long long ctx = env.max_context;
    // A request can shrink the context but not enlarge it beyond the one in force.
    if (const json *own = request_value(g, "max_context_length")) ctx = std::min(ctx, whole_value(*own, "num_ctx"));
    long long used = 0;
    if (env.count_tokens && g["prompt"].is_string()) used = env.count_tokens(g["prompt"].get<std::string>());
    // With a context of 4096, a num_ctx of 2048 and a prompt of 100 tokens, 1948 remain. A prompt
    // that fills or exceeds the context still gets a length of 1.
    g["max_length"] = std::max(1LL, ctx - used);
}

void translate_ollama_generate(json &g, const TranslateEnv &env, bool &fill) {
    std::string user_start = adapter_tag(env.adapter, "user_start", "\n\n### Instruction:\n");
    std::string assistant_start = adapter_tag(env.adapter, "assistant_start", "\n\n### Response:\n");

    std::string context_text;
    if (const json *context = request_value(g, "context")) {
        // A bad context does not fail the request: any exception, including one from the
        // detokenizer, is printed and the generation goes on without the earlier text.
        try {
            if (!context->is_array()) throw std::invalid_argument("context must be a list of token ids");
            std::vector<int> ids;
            for (const auto &id : *context) {
                if (!id.is_number_integer() && !id.is_number_unsigned())
                    throw std::invalid_argument("context holds a value that is not a token id: " + json_dumps(id));
                long long v = id.get<long long>();
                // Checked ahead of the cast to int, so an id such as 3000000000 is rejected
                // instead of turning into another number.
                if (v < INT_MIN || v > INT_MAX) throw std::invalid_argument("token id out of range: " + json_dumps(id));
                ids.push_back((int)v);
            }
            // An empty list needs no tokenizer, so it passes even when none is available.
            if (!ids.empty()) {
                if (!env.detokenize) throw std::runtime_error("no tokenizer loaded");
                context_text = env.detokenize(ids);
            }
        } catch (const std::exception &e) {
            if (env.print) env.print(std::string("Ollama Context Error: ") + e.what());
            context_text.clear();
        }
    }

    // The earlier conversation goes in front of the new instruction. A prompt that is not a text
    // throws here, outside the try block, and so does refuse the request.
    std::string body = context_text + user_start + text_member(g, "prompt") + assistant_start;
    std::string system = text_member(g, "system");
    g["stop_sequence"] = stop_list(request_value(g, "stop"));
    // The options may replace the stop list, so they are applied between setting it and adding the
    // tags.
    fill = apply_ollama_options(g);
    g["stop_sequence"].push_back(str_strip(user_start));
    g["stop_sequence"].push_back(str_strip(assistant_start));
    g["trim_stop"] = true;
    g["ollamasysprompt"] = system;
    // The body includes the decoded context but not the system text, and the two are kept apart as
    // well as joined in "prompt".
    g["ollamabodyprompt"] = body;
    g["prompt"] = system + body;
}

} // namespace

// The rows are indexed by the enum's value, so they must stay in the order of Dialect; a new
// dialect needs its row at the same position. The table is static, which keeps the returned
// reference valid.
const DialectTraits &dialect_traits(Dialect d) {
    using E = EventShape;
    using A = AnswerShape;
    using F = StreamFraming;
    using R = ErrorShape;
    //                         may    body   events          framing    [DONE] tools  vision answer          errors
    static const DialectTraits rows[] = {
        /* none        */ {false, false, E::native, F::events, false, false, false, A::native, R::detail},
        /* legacy      */ {false, false, E::native, F::events, false, false, false, A::legacy, R::detail},
        /* native      */ {true, false, E::native, F::events, false, false, false, A::native, R::detail},
        /* oai_text    */ {true, true, E::oai_text, F::events, true, false, false, A::oai_text, R::openai},
        /* oai_chat    */ {true, true, E::oai_chat, F::events, true, true, false, A::oai_chat, R::openai},
        /* interrogate */ {false, false, E::native, F::events, false, false, true, A::caption, R::detail},
        /* ollama_gen  */ {true, true, E::ollama_gen, F::lines, false, false, false, A::ollama_gen, R::ollama},
        /* ollama_chat */ {true, true, E::ollama_chat, F::lines, false, false, false, A::ollama_chat, R::ollama},
    };
    return rows[static_cast<int>(d)];
}

json &transform_genparams(json &g, Dialect dialect, const TranslateEnv &env) {
    // The writes below need an object; on an array or a text, access by key would throw a JSON
    // error instead of a TranslateError.
    if (!g.is_object()) throw TranslateError("The request body must be a JSON object.", true);

    // Every dialect: the largest of the repetition penalty names wins.
    double rep_pen = std::max({real_of(g, "repeat_penalty", 1.0), real_of(g, "repetition_penalty", 1.0),
                               real_of(g, "rep_pen", 1.0)});
    // A missing name counts as 1.0 in the comparison. Sending 1.1 and 1.3 under two names gives
    // 1.3, while a lone rep_pen of 0.8 gives 1.0.
    g["rep_pen"] = rep_pen;
    if (const json *bad = request_value(g, "use_default_badwordsids"); bad && !request_value(g, "ban_eos_token")) {
        // Copied before the insertion of a new member, which could leave bad dangling. An explicit
        // ban_eos_token takes precedence over this alias.
        json value = *bad;
        g["ban_eos_token"] = std::move(value);
    }

    switch (dialect) {
    case Dialect::legacy: translate_legacy(g, env); break;
    case Dialect::oai_text:
        // The returned adapter is dropped, as a text completion is sent without instruct tags.
        translate_openai_common(g, dialect, env);
        check_text_prompt(g);
        break;
    case Dialect::oai_chat:
    case Dialect::ollama_chat: {
        json adapter = translate_openai_common(g, dialect, env);
        // The options go after the common fields, to override them, and before assemble_chat,
        // which extends the stop list. The length is filled in afterwards, once g["prompt"]
        // exists.
        bool fill = dialect == Dialect::ollama_chat && apply_ollama_options(g);
        assemble_chat(g, adapter, env);
        if (fill) fill_context_length(g, env);
        break;
    }
    case Dialect::interrogate: translate_interrogate(g, env); break;
    case Dialect::ollama_gen: {
        bool fill = false;
        translate_ollama_generate(g, env, fill);
        if (fill) fill_context_length(g, env);
        break;
    }
    case Dialect::none:
    case Dialect::native: break; // the native dialect needs nothing further
    }
    return g;
}

// Settings and context size are read at the time of the call, so each request translated through
// the two-argument overload sees the current values.
TranslateEnv process_translate_env() {
    TranslateEnv env;
    env.adapter = chatcompl_adapter.get();
    env.defaultgenamt = args.defaultgenamt;
    env.quiet = args.quiet;
    env.poll = [](const json &genparams) { return generate(genparams); };
    env.detokenize = [](const std::vector<int> &ids) { return detokenize_ids(ids); };
    env.max_context = maxctx;
    env.count_tokens = [](const std::string &text) { return (int)tokenize_ids(text, true).size(); };
    env.print = [](const std::string &line) { utfprint(line); };
    return env;
}

json &transform_genparams(json &genparams, Dialect dialect) {
    return transform_genparams(genparams, dialect, process_translate_env());
}
