// libFuzzer target: the dialect translation, JSON in and native request out.
// The first byte picks the dialect and the chat adapter, the rest is the body.
// A refused request may throw (the frame abandons it); anything else must
// leave a JSON object, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "engine/textgen.h"
#include "settings/settings.h"
#include "translate/dialects.h"

// The translation is given its environment; these process-wide pieces are
// only reached by process_translate_env, which the target does not call.
Settings args;
Locked<json> chatcompl_adapter;
int get_default_threads() { return 1; }
json generate(const json &, bool, int) { return json::object(); }
std::string detokenize_ids(const std::vector<int> &) { return ""; }
std::vector<int> tokenize_ids(const std::string &, bool) { return {}; }
int maxctx = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    json body;
    if (!json_try_parse(std::string(reinterpret_cast<const char *>(data) + 1, size - 1), body)) return 0;
    static const json adapters[] = {
        nullptr,
        json{{"system_start", "<s>"}, {"system_end", "</s>"}, {"user_start", "<u>"}, {"user_end", "</u>"},
             {"assistant_start", "<a>"}, {"assistant_end", "</a>"}, {"tools_start", "<t>"}, {"tools_end", "</t>"}},
    };
    TranslateEnv env;
    env.adapter = adapters[(data[0] >> 3) & 1];
    env.poll = [](const json &) { return json{{"text", "yes"}, {"status", 1}, {"stopreason", 1}}; };
    env.detokenize = [](const std::vector<int> &ids) { return std::string(ids.size() % 7, 'x'); };
    env.print = [](const std::string &) {};
    Dialect d = static_cast<Dialect>(1 + data[0] % 7);
    try {
        transform_genparams(body, d, env);
        if (!body.is_object()) __builtin_trap();
        json_dumps(body);
    } catch (const std::exception &) {
    }
    return 0;
}
