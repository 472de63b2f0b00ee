/*
 * Converts between query strings and name/value pairs, and escapes text for HTML. Parsing splits
 * the raw string first and decodes each piece afterwards, so an encoded "%26" inside a value does
 * not act as a separator.
 */
#include "common/html.h"

#include <cctype>

#include "common/utf8.h"

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static std::string url_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is kept as
            // it is.
            out += (char)(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else out += s[i];
    }
    // Checked only once all is decoded, since one character may be spread over several %XX groups.
    return utf8_drop_invalid(out);
}

static std::string url_encode(const std::string &s) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 stay valid for isalnum and as indexes: C3 A9 becomes
    // "%C3%A9".
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') out += (char)c;
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(const std::string &query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find_first_of("&;", start);
        std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = part.find('=');
        // Only the first "=" splits, so "a=b=c" gives "a" and "b=c"; "a" and "a=" are both
        // skipped.
        if (eq != std::string::npos && eq + 1 < part.size())
            out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>> &params) {
    std::string out;
    for (auto &[k, v] : params) {
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

std::string html_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

