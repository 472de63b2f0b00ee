/*
 * Writes JSON values as text and reads JSON text back, refusing input that nests too deep. Writing
 * goes from json_dumps into the recursive dump, which appends to one shared string and hands
 * strings to dump_string and reals to format_real. Reading in json_try_parse has a fixed order:
 * the nesting check, a first parse, and only if that fails a mended copy and a second parse. No
 * state is kept between calls.
 */
#include "common/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"

std::string format_real(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    // Zero is handled apart because it has no leading digit to place, and signbit is what tells
    // -0.0 from 0.0, which compare equal.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    // atoi takes the sign as well, so 1234.5, written as "1.2345e+03", gives exp10 = 3 and digits
    // "12345".
    int exp10 = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; i++)
        if (sci[i] != '.') digits += sci[i];

    std::string out = neg ? "-" : "";
    int n = (int)digits.size();
    if (exp10 >= -4 && exp10 < 16) { // the range Python's repr writes without exponent
        // 0.00012 has digits "12" and exp10 = -4, so three zeros go in between: "0.00012".
        if (exp10 < 0) return out + "0." + std::string(-exp10 - 1, '0') + digits;
        // A whole number is padded up to its last place: 1500 has digits "15" and exp10 = 3, so 4
        // - 2 = 2 zeros follow and the result is "1500.0".
        if (exp10 + 1 >= n) return out + digits + std::string(exp10 + 1 - n, '0') + ".0";
        return out + digits.substr(0, exp10 + 1) + "." + digits.substr(exp10 + 1);
    }
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    char ebuf[16];
    // The exponent has at least two digits, so 1e-5 ends in "e-05", while 1e100 keeps its three as
    // "e+100".
    snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out + ebuf;
}

static void put_hex4(std::string &out, unsigned v) {
    static const char *hex = "0123456789abcdef";
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(v >> s) & 15];
}

static void dump_string(std::string &out, const std::string &s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // DEL (0x7f) is escaped along with the control characters, although JSON allows it
                // unescaped.
                if (c < 0x20 || c == 0x7f) put_hex4(out, c);
                else out += (char)c;
            }
            i++;
            continue;
        }
        uint32_t cp;
        size_t len = utf8_decode_one(s, i, cp);
        if (len == 0) { // malformed byte: shown as the replacement character
            put_hex4(out, 0xfffd);
            // Only one byte is passed over, so decoding resumes at the very next byte and a valid
            // character after a bad byte is kept.
            i++;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_hex4(out, 0xd800 + (cp >> 10));
            put_hex4(out, 0xdc00 + (cp & 0x3ff));
        } else {
            put_hex4(out, cp);
        }
    }
    out += '"';
}

// Appends v to out and calls itself for each element or member. depth counts the containers around
// v and matters only for the indentation; a negative indent keeps everything on one line.
static void dump(std::string &out, const json &v, int indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append((size_t)(indent * d), ' ');
    };
    switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Unsigned numbers have a case of their own because values above the int64_t maximum would not
    // survive the signed one.
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case json::value_t::number_float: out += format_real(v.get<double>()); break;
    case json::value_t::string: dump_string(out, v.get_ref<const std::string &>()); break;
    case json::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto &e : v) {
            // In the indented layout a line break follows the comma, so the space is left out to
            // avoid trailing blanks.
            if (!first) out += indent >= 0 ? "," : ", ";
            first = false;
            if (indent >= 0) newline(depth + 1);
            dump(out, e, indent, depth + 1);
        }
        if (indent >= 0) newline(depth);
        out += ']';
        break;
    }
    case json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += indent >= 0 ? "," : ", ";
            first = false;
            if (indent >= 0) newline(depth + 1);
            dump_string(out, it.key());
            out += ": ";
            dump(out, it.value(), indent, depth + 1);
        }
        if (indent >= 0) newline(depth);
        out += '}';
        break;
    }
    // Binary data has no JSON form, so null stands in for it and the output stays readable as
    // JSON.
    case json::value_t::binary: out += "null"; break;
    case json::value_t::discarded: break;
    }
}

std::string json_dumps(const json &v, int indent) {
    std::string out;
    dump(out, v, indent, 0);
    return out;
}

// Counts open brackets in a single pass without recursion. With max_depth 2, "[[" passes and a
// third bracket returns true at once. The text need not be valid JSON.
bool json_nesting_exceeds(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return false;
}

static bool is_hex4(std::string_view t, size_t i) {
    if (i + 4 > t.size()) return false;
    for (size_t k = i; k < i + 4; k++)
        if (!isxdigit((unsigned char)t[k])) return false;
    return true;
}

// Call this only after is_hex4 has accepted the same position, since stoul throws when it finds no
// digits.
static unsigned hex4(std::string_view t, size_t i) { return unsigned(std::stoul(std::string(t.substr(i, 4)), nullptr, 16)); }

std::optional<std::string> json_mend_valid_text(std::string_view t) {
    std::string out;
    bool changed = false;
    size_t copied = 0; // t[copied, i) is still to be copied to out
    // Calls must come in ascending order without overlap, because each one first copies the
    // untouched text since the previous replacement. Positions refer to t, so replacements of
    // another length do not shift i.
    auto replace = [&](size_t from, size_t to, const char *with) {
        out.append(t.substr(copied, from - copied));
        out += with;
        copied = to;
        changed = true;
    };
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '"') {
            i++;
            while (i < t.size() && t[i] != '"') {
                if (t[i] != '\\') {
                    i++;
                    continue;
                }
                if (i + 1 < t.size() && t[i + 1] == 'u' && is_hex4(t, i + 2)) {
                    unsigned u = hex4(t, i + 2);
                    bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
                    if (high && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' && is_hex4(t, i + 8)) {
                        unsigned v = hex4(t, i + 8);
                        if (v >= 0xDC00 && v <= 0xDFFF) { // a proper pair
                            i += 12;
                            continue;
                        }
                    }
                    // Only this escape is replaced. After a high surrogate without a partner, the
                    // next escape is examined by itself, so it can still begin a proper pair.
                    if (high || low) replace(i, i + 6, "\\ufffd");
                    i += 6;
                    continue;
                }
                i += 2;
            }
            i++;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t s = i;
            while (i < t.size() && (isdigit((unsigned char)t[i]) || t[i] == '-' || t[i] == '+' || t[i] == '.' ||
                                    t[i] == 'e' || t[i] == 'E'))
                i++;
            std::string num(t.substr(s, i - s));
            double d = strtod(num.c_str(), nullptr);
            // strtod returns infinity on overflow, so 1e999 becomes the largest double and -1e999
            // its negative. Numbers too small for a double are left as they are.
            if (std::isinf(d)) replace(s, i, d < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308");
            continue;
        }
        i++;
    }
    if (!changed) return std::nullopt;
    out.append(t.substr(copied));
    return out;
}

bool json_try_parse(const std::string &text, json &out, std::string *error, size_t max_depth) {
    if (json_nesting_exceeds(text, max_depth)) {
        if (error) *error = "nesting deeper than " + std::to_string(max_depth) + " levels";
        return false;
    }
    try {
        // The assignment happens only after parse has returned, so an exception leaves out
        // unchanged.
        out = json::parse(text);
        return true;
    } catch (const json::exception &e) {
        if (error) *error = e.what();
    }
    // Valid JSON the reader refuses (a lone surrogate escape, a number beyond
    // the range of a double) is mended and read again; invalid JSON stays refused.
    std::optional<std::string> mended = json_mend_valid_text(text);
    // *error still holds the message of the first parse here, and also when the second parse
    // fails, so the complaint refers to the caller's own text.
    if (!mended) return false;
    try {
        out = json::parse(*mended);
        if (error) error->clear();
        return true;
    } catch (const json::exception &) {
        return false;
    }
}
