/*
 * Reads a hand-typed literal into a json value by recursive descent. parse_object_literal sets up
 * a Reader over the text, and value looks at the next character to choose string, number, list,
 * object or a bare word; list and object call value again for what they contain. All methods share
 * the cursor i and the error text, and a false return passes straight up to the caller. The result
 * is built in local values and moved out only once it is complete.
 */
#include "common/objliteral.h"

#include <cstdlib>

#include "common/utf8.h"

namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int max_depth = 256;

// string, number, list and object expect i to be on their first character, which the caller has
// already checked, and leave it just behind what they read on success.
struct Reader {
    std::string_view s;
    size_t i = 0;
    std::string error;

    bool fail(const std::string &what) {
        if (error.empty()) {
            size_t line = 1, col = 1;
            for (size_t k = 0; k < i && k < s.size(); k++) {
                if (s[k] == '\n') { line++; col = 1; }
                else col++;
            }
            error = "Invalid object literal: " + what + " at line " + std::to_string(line) + " column " +
                    std::to_string(col);
        }
        return false;
    }

    void skip_ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }

    bool word(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        size_t end = i + w.size();
        // A word must end here, so "null," is accepted while "nullable" is not taken for null.
        if (end < s.size() && (isalnum((unsigned char)s[end]) || s[end] == '_')) return false;
        i = end;
        return true;
    }

    // Moves i only when all n digits are there; on failure v may hold a partial value. Callers ask
    // for at most 8 digits, which just fit in 32 bits.
    bool hex_digits(size_t n, uint32_t &v) {
        if (i + n > s.size()) return false;
        v = 0;
        for (size_t k = 0; k < n; k++) {
            char c = s[i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + (uint32_t)d;
        }
        i += n;
        return true;
    }

    static void put_cp(std::string &out, uint32_t cp) {
        // Surrogates and values above 0x10ffff have no UTF-8 form, so they become U+FFFD.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
        utf8_append(out, cp);
    }

    bool string(std::string &out) {
        char quote = s[i++];
        while (true) {
            if (i >= s.size()) return fail("unterminated string");
            char c = s[i];
            // Only the kind of quote that opened the string closes it, so 'say "hi"' needs no
            // escapes.
            if (c == quote) { i++; return true; }
            if (c == '\n' || c == '\r') return fail("line break inside a string");
            if (c != '\\') { out += c; i++; continue; }
            i++;
            if (i >= s.size()) return fail("unterminated string");
            char e = s[i++];
            uint32_t v;
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'a': out += '\a'; break;
            case '0': out += '\0'; break;
            case '\\': case '\'': case '"': case '/': out += e; break;
            case '\n': break; // a backslash at the end of a line continues the string
            // The two digits name a code point, not a raw byte: \xe9 yields U+00E9, which takes
            // two bytes in UTF-8.
            case 'x':
                if (!hex_digits(2, v)) return fail("bad \\x escape");
                put_cp(out, v);
                break;
            case 'U':
                if (!hex_digits(8, v)) return fail("bad \\U escape");
                put_cp(out, v);
                break;
            case 'u':
                if (!hex_digits(4, v)) return fail("bad \\u escape");
                if (v >= 0xd800 && v <= 0xdbff && s.substr(i, 2) == "\\u") {
                    size_t save = i;
                    i += 2;
                    uint32_t lo;
                    if (hex_digits(4, lo) && lo >= 0xdc00 && lo <= 0xdfff) v = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
                    else i = save;
                }
                put_cp(out, v);
                break;
            default: // unknown escapes keep their backslash
                out += '\\';
                out += e;
            }
        }
    }

    bool number(json &out) {
        size_t start = i;
        if (s[i] == '+' || s[i] == '-') i++;
        size_t digits = i;
        // A sign belongs to the number only straight after e or E, so "1e-5" is taken whole but
        // "1-2" stops after the 1.
        while (i < s.size() && (isdigit((unsigned char)s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                                ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
            i++;
        std::string token(s.substr(digits, i - digits));
        // JSON has no leading plus, so "+5" is parsed as "5", while a minus is put back.
        if (s[start] == '-') token = "-" + token;
        // With exceptions turned off, bad text yields a discarded value. JSON's own number rules
        // apply here, so ".5" and "5." are refused.
        json v = json::parse(token, nullptr, false);
        if (v.is_discarded() || !v.is_number()) {
            // Going back to the start makes the reported position point at the number instead of
            // behind it.
            i = start;
            return fail("malformed number");
        }
        out = std::move(v);
        return true;
    }

    bool value(json &out, int depth) {
        // The outermost value has depth 0 and each enclosing list or object adds one, so a value
        // at depth 257 is refused.
        if (depth > max_depth) return fail("nesting too deep");
        skip_ws();
        if (i >= s.size()) return fail("expected a value");
        char c = s[i];
        if (c == '{') return object(out, depth);
        if (c == '[') return list(out, depth);
        if (c == '"' || c == '\'') {
            std::string str;
            if (!string(str)) return false;
            out = std::move(str);
            return true;
        }
        if (c == '-' || c == '+' || c == '.' || isdigit((unsigned char)c)) return number(out);
        if (word("true") || word("True")) { out = true; return true; }
        if (word("false") || word("False")) { out = false; return true; }
        if (word("null") || word("None")) { out = nullptr; return true; }
        return fail("expected a value");
    }

    bool list(json &out, int depth) {
        i++; // [
        json arr = json::array();
        while (true) {
            skip_ws();
            // Testing for the bracket before each value admits both "[]" and the trailing comma of
            // "[1,]". "[,]" still fails, because value finds a comma where it needs a value.
            if (i < s.size() && s[i] == ']') { i++; break; }
            json v;
            if (!value(v, depth + 1)) return false;
            arr.push_back(std::move(v));
            skip_ws();
            if (i < s.size() && s[i] == ',') { i++; continue; }
            if (i < s.size() && s[i] == ']') { i++; break; }
            return fail("expected ',' or ']'");
        }
        out = std::move(arr);
        return true;
    }

    bool object(json &out, int depth) {
        i++; // {
        json obj = json::object();
        while (true) {
            skip_ws();
            if (i < s.size() && s[i] == '}') { i++; break; }
            if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return fail("expected a quoted key");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (i >= s.size() || s[i] != ':') return fail("expected ':'");
            i++;
            json v;
            if (!value(v, depth + 1)) return false;
            // When a key is repeated, the later value replaces the earlier one.
            obj[key] = std::move(v);
            skip_ws();
            if (i < s.size() && s[i] == ',') { i++; continue; }
            if (i < s.size() && s[i] == '}') { i++; break; }
            return fail("expected ',' or '}'");
        }
        out = std::move(obj);
        return true;
    }
};

} // namespace

bool parse_object_literal(std::string_view text, json &out, std::string &error) {
    Reader r;
    r.s = text;
    json v;
    if (!r.value(v, 0)) {
        error = r.error;
        return false;
    }
    r.skip_ws();
    // Anything but whitespace after the value is an error, so "1 2" is refused even though the 1
    // was read well.
    if (r.i != text.size()) {
        r.fail("unexpected text after the value");
        error = r.error;
        return false;
    }
    out = std::move(v);
    return true;
}
