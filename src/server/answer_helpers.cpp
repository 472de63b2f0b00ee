/*
 * Turns raw generation results into the values that answers and logs carry. The functions are
 * independent of each other and keep no state, so they can be called in any order. Text that came
 * from the engine is cleaned of invalid UTF-8 before it enters JSON, and positions in it are
 * counted in characters, while the sentence trimming works on bytes.
 */
#include "server/answer_helpers.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "common/utf8.h"

json extract_json_from_string(const std::string &input_string) {
    json out;
    if (json_try_parse(input_string, out)) return out;
    // The added brackets turn a bare sequence such as {"a":1},{"b":2} into one array of two
    // objects.
    if (json_try_parse("[" + input_string + "]", out)) return out;
    // Shortest spans from an opening bracket to the next closing one of its
    // kind, left to right, not overlapping.
    size_t i = 0;
    while (i < input_string.size()) {
        char open = input_string[i];
        if (open != '{' && open != '[') {
            i++;
            continue;
        }
        size_t close = input_string.find(open == '{' ? '}' : ']', i + 1);
        if (close == std::string::npos) {
            // Without a closing partner, just this bracket is skipped, so a later one can still
            // match: "{ [1]" yields [1].
            i++;
            continue;
        }
        if (json_try_parse(input_string.substr(i, close - i + 1), out)) return out;
        i = close + 1;
    }
    return json::array();
}

static json byte_values(const std::string &s) {
    json a = json::array();
    for (unsigned char c : s) a.push_back(int(c));
    return a;
}

json parse_last_logprobs(const last_logprobs_outputs &record) {
    json content = json::array(), tokens = json::array(), token_logprobs = json::array(),
         top_logprobs = json::array(), text_offset = json::array();
    size_t offset = 0;
    // A record without items gives five empty arrays, not an error.
    for (int i = 0; i < record.count && record.logprob_items; i++) {
        const logprob_item &item = record.logprob_items[i];
        std::string tok = utf8_drop_invalid(item.selected_token ? item.selected_token : "");
        double lp = double(item.selected_logprob);
        json tops = json::object();
        json toplist = json::array();
        // The cap holds whatever count the engine reports.
        int n = std::min<int>(item.option_count, OBX_LOGPROBS_MAX);
        for (int j = 0; j < n; j++) {
            std::string alt = utf8_drop_invalid(item.tokens[j] ? item.tokens[j] : "");
            double alp = item.logprobs ? double(item.logprobs[j]) : 0.0;
            // Alternatives that read the same after cleaning share one key here, where the later
            // value wins; toplist keeps them all.
            tops[alt] = alp;
            toplist.push_back({{"logprob", alp}, {"token", alt}, {"bytes", byte_values(alt)}});
        }
        tokens.push_back(tok);
        token_logprobs.push_back(lp);
        top_logprobs.push_back(tops);
        text_offset.push_back(offset);
        // The offset grows by characters of the cleaned token, not bytes: after a first token "é"
        // the second starts at 1.
        offset += utf8_length(tok);
        content.push_back({{"token", tok}, {"logprob", lp}, {"bytes", byte_values(tok)}, {"top_logprobs", toplist}});
    }
    return json{{"content", content},
                {"tokens", tokens},
                {"token_logprobs", token_logprobs},
                {"top_logprobs", top_logprobs},
                {"text_offset", text_offset}};
}

std::string end_trim_to_sentence(const std::string &input_text) {
    static const char *ends[] = {".", "!", "?", "*", "\"", ")", "}", "`", "]", ";", "\xe2\x80\xa6", "\n"};
    long last = -1;
    size_t last_len = 0;
    for (const char *e : ends) {
        size_t p = input_text.rfind(e);
        // The rightmost mark wins, and its byte length is kept because the ellipsis takes three
        // bytes while the others take one.
        if (p != std::string::npos && long(p) > last) {
            last = long(p);
            last_len = strlen(e);
        }
    }
    // "Hi there. And" becomes "Hi there.", but a text whose last mark is its first byte, such as
    // ".abc", is kept whole.
    if (last > 0) return str_strip(input_text.substr(0, size_t(last) + last_len));
    return str_strip(input_text);
}

json truncate_long_json(const json &data, size_t max_length) {
    if (data.is_object()) {
        json out = json::object();
        // Keys are copied uncut; the limit applies to string values at any depth.
        for (auto it = data.begin(); it != data.end(); ++it) out[it.key()] = truncate_long_json(it.value(), max_length);
        return out;
    }
    if (data.is_array()) {
        json out = json::array();
        for (auto &v : data) out.push_back(truncate_long_json(v, max_length));
        return out;
    }
    if (data.is_string()) {
        const std::string &s = data.get_ref<const std::string &>();
        // The dots come on top of the limit, so a cut string has max_length + 3 characters.
        if (utf8_length(s) > max_length) return utf8_prefix(s, max_length) + "...";
    }
    return data;
}

std::string format_created_at(double t) {
    // Rounding down keeps the fraction positive before 1970 too: -0.25 splits into -1 and 750000
    // microseconds.
    double whole = std::floor(t);
    long micros = long(std::llround((t - whole) * 1e6));
    // Rounding can reach a full second: 1.9999997 gives 1 and 1000000 microseconds, which is
    // carried over to 2 and 0.
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    time_t tt = time_t(whole);
    struct tm g;
    gmtime_r(&tt, &g);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &g);
    std::string out = buf;
    if (micros) {
        char frac[32];
        snprintf(frac, sizeof frac, ".%06ld", micros);
        out += frac;
    }
    return out + "+00:00";
}
