// Python-like conversions of loosely typed values (see values.h).
#include "common/values.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/utf8.h"

// The result points into obj, so it is good only while obj lives and that member is not changed.
const json *request_value(const json &obj, const char *key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string text_value(const json &obj, const char *key) {
    const json *v = request_value(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A text is judged by its length alone, so "0" and "false" are true. NaN is true as well, since it
// differs from 0.0.
bool is_truthy(const json &v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string &>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string text_or_json(const json &v) { return v.is_string() ? v.get<std::string>() : json_dumps(v); }

bool digits_to_whole(std::string_view text, long long &out) {
    std::string s = str_strip(text);
    size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A sign with no digits after it fails here. out is left untouched on failure.
    if (i >= s.size()) return false;
    for (size_t k = i; k < s.size(); k++)
        if (!isdigit((unsigned char)s[k])) return false;
    out = std::strtoll(s.c_str(), nullptr, 10); // saturates at the long long limits
    return true;
}

// A true result only says that the text is well formed; the caller must also look at overflow
// before using out. "-0x1F" in base 16 gives -31, and "1_000" in base 10 gives 1000.
bool parse_int_literal(std::string_view text, int base, long long &out, bool &overflow) {
    std::string s = str_strip(text);
    size_t i = 0;
    bool neg = false;
    overflow = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        // One underscore may follow the prefix, as in "0x_ff", which Python's int() accepts too.
        if (i < s.size() && s[i] == '_') i++;
    }
    if (i >= s.size()) return false;
    unsigned long long v = 0;
    bool prev_digit = false;
    for (; i < s.size(); i++) {
        char ch = s[i];
        if (ch == '_') {
            // An underscore needs a digit before it and something after it, so "_1", "1__0" and
            // "1_" fail.
            if (!prev_digit || i + 1 >= s.size()) return false;
            prev_digit = false;
            continue;
        }
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else return false;
        // The test below divides instead of multiplying, so it cannot wrap itself. In base 10 with
        // v at 922337203685477580, a digit 7 still fits and gives LLONG_MAX, while 8 sets
        // overflow.
        prev_digit = true;
        // Past the largest long long the value is refused, never wrapped; keep
        // scanning for validity.
        if (overflow || v > (unsigned long long)(LLONG_MAX - d) / unsigned(base)) overflow = true;
        else v = v * base + d;
    }
    // v never exceeds LLONG_MAX, even after an overflow, so neither the cast nor the negation can
    // overflow.
    out = neg ? -(long long)v : (long long)v;
    return true;
}

bool to_whole(const json &v, long long &out) {
    if (v.is_boolean()) { out = v.get<bool>(); return true; }
    // (unsigned first: nlohmann counts unsigned numbers as integers too)
    if (v.is_number_unsigned()) { out = (long long)std::min<uint64_t>(v.get<uint64_t>(), LLONG_MAX); return true; }
    if (v.is_number_integer()) { out = v.get<long long>(); return true; }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return false;
        // Converting a double outside the long long range is undefined behaviour, so the limits
        // lie just inside it. -2.7 becomes -2, and 1e30 becomes 9200000000000000000.
        out = (long long)std::clamp(std::trunc(d), -9.2e18, 9.2e18);
        return true;
    }
    return v.is_string() && digits_to_whole(v.get_ref<const std::string &>(), out);
}

bool to_real(const json &v, double &out) {
    if (v.is_boolean()) { out = v.get<bool>(); return true; }
    if (v.is_number()) { out = v.get<double>(); return true; }
    if (!v.is_string()) return false;
    std::string s = str_strip(v.get_ref<const std::string &>());
    // strtod would read hexadecimal by itself, and on an empty text it would stop at the
    // terminator at once, which the test at the end would take for success.
    if (s.empty() || s.find_first_of("xX") != std::string::npos) return false;
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The number must use up the whole text: "1.5abc" fails, although out has already been set to
    // 1.5.
    return end && *end == 0;
}

// "12" and 12.9 both become 12, true becomes 1, and "abc" comes back as the same text.
json tryparseint(const json &v) {
    long long n;
    return to_whole(v, n) ? json(n) : v;
}

json tryparsefloat(const json &v) {
    double d;
    return to_real(v, d) ? json(d) : v;
}
