/*
 * Walks UTF-8 text one code point at a time and measures, cuts, cleans, folds or converts it
 * without failing on malformed bytes. Forward loops rest on utf8_decode_one, directly or through
 * step, and read a result of 0 as one bad byte at that position. The function at hand then drops,
 * counts, copies or replaces that byte and moves on by one, while str_strip stops there. No state
 * is shared, so the functions can be called in whatever order suits.
 */
#include "common/utf8.h"

#include <cctype>

// The caller must pass i < s.size(), since s[i] is read unchecked. On a result of 0, cp may hold a
// half-built value and must not be used.
size_t utf8_decode_one(std::string_view s, size_t i, uint32_t &cp) {
    unsigned char c = (unsigned char)s[i];
    size_t len;
    uint32_t min;
    if (c < 0x80) { cp = c; return 1; }
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    // min is the smallest value that needs this length.
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; min = 0x80; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; min = 0x800; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; k++) {
        unsigned char d = (unsigned char)s[i + k];
        if ((d & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    // The bit pattern alone is not enough: e0 80 af decodes to 0x2f, below min 0x800, and f4 90 80
    // 80 gives 0x110000, past the last code point. Surrogates are refused too.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

std::string utf8_drop_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = utf8_decode_one(s, i, cp);
        if (len == 0) { i++; continue; }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// Never returns 0, so the loops built on it end even on malformed text.
static size_t step(std::string_view s, size_t i) {
    uint32_t cp;
    size_t len = utf8_decode_one(s, i, cp);
    return len ? len : 1;
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += step(s, i)) n++;
    return n;
}

// Stops at the end of the text when n is larger than its length. The result is thus at most
// s.size(), which keeps substr in the prefix and suffix functions from throwing.
static size_t byte_offset(std::string_view s, size_t n) {
    size_t i = 0;
    while (n > 0 && i < s.size()) { i += step(s, i); n--; }
    return i;
}

std::string utf8_prefix(std::string_view s, size_t n) { return std::string(s.substr(0, byte_offset(s, n))); }

std::string utf8_suffix_from(std::string_view s, size_t n) { return std::string(s.substr(byte_offset(s, n))); }

// Does not check cp, so surrogates and values above 0x10ffff must be kept out by the caller. For
// example, 0x20ac takes the three-byte branch and becomes e2 82 ac.
void utf8_append(std::string &out, uint32_t cp) {
    if (cp < 0x80) out += (char)cp;
    else if (cp < 0x800) { out += (char)(0xc0 | (cp >> 6)); out += (char)(0x80 | (cp & 0x3f)); }
    else if (cp < 0x10000) {
        out += (char)(0xe0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    } else {
        out += (char)(0xf0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3f));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    }
}

bool is_incomplete_utf8_sequence(std::string_view s) {
    // Look back at most three bytes for a lead byte whose sequence runs past the end.
    size_t n = s.size();
    for (size_t back = 1; back <= 4 && back <= n; back++) {
        unsigned char c = (unsigned char)s[n - back];
        if ((c & 0xc0) == 0x80) continue; // continuation byte: keep looking
        // The lead byte tells the length needed, and back is how many bytes are there. For a text
        // ending in e2 82, back is 2 and need is 3, so it is incomplete; with ac added both are 3.
        size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return need > back;
    }
    return false;
}

static bool is_space(uint32_t cp) {
    // 0x1c to 0x1f are included because Python's str.strip() treats these separators as white
    // space as well.
    return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

std::string str_strip(std::string_view s) {
    size_t begin = 0, end = s.size();
    while (begin < end) {
        uint32_t cp;
        size_t len = utf8_decode_one(s, begin, cp);
        if (!len || !is_space(cp)) break;
        begin += len;
    }
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && ((unsigned char)s[start] & 0xc0) == 0x80) start--;
        uint32_t cp;
        size_t len = utf8_decode_one(s, start, cp);
        // The decoded sequence must end exactly at end. For a space followed by a stray 0x80,
        // start backs up to the space, but its length of 1 falls short of end, so the stray byte
        // stays as text.
        if (!len || start + len != end || !is_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

static uint32_t lower_cp(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if ((cp >= 0xc0 && cp <= 0xde && cp != 0xd7)) return cp + 32;
    // Case pairs are neighbours here, and which parity is raised depends on the run: 0x100 becomes
    // 0x101, but 0x139 becomes 0x13a.
    if (cp >= 0x100 && cp <= 0x17f && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17f)
        return ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17e)) ? (cp % 2 ? cp + 1 : cp)
                                                                              : (cp % 2 ? cp : cp + 1);
    // 0x3a2 is an unassigned gap in the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3ab && cp != 0x3a2) return cp + 32;
    if (cp >= 0x410 && cp <= 0x42f) return cp + 32;
    if (cp >= 0x400 && cp <= 0x40f) return cp + 80;
    return cp;
}

std::string str_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = utf8_decode_one(s, i, cp);
        // An invalid byte is copied as it is. Since lower_cp keeps the encoded length of a code
        // point, the result has the same byte offsets as the input.
        if (!len) { out += s[i++]; continue; }
        utf8_append(out, lower_cp(cp));
        i += len;
    }
    return out;
}

// Letters and digits outside ASCII, without a full Unicode table: everything
// from U+00C0 on except the symbol, punctuation and space blocks.
static bool is_word_cp(uint32_t cp) {
    // The range test also keeps the argument of isalnum within what it accepts.
    if (cp < 0x80) return isalnum((int)cp) || cp == '_';
    if (cp < 0xc0) return cp == 0xaa || cp == 0xb5 || cp == 0xba || cp == 0xb2 || cp == 0xb3 || cp == 0xb9;
    // The multiplication and division signs sit in the middle of the Latin-1 letters.
    if (cp == 0xd7 || cp == 0xf7) return false;
    if (cp >= 0x2000 && cp <= 0x2bff) return false;  // punctuation, symbols, arrows, shapes
    if (cp >= 0x3000 && cp <= 0x303f) return false;  // CJK punctuation
    if (cp >= 0xfe30 && cp <= 0xfe4f) return false;  // CJK compatibility forms
    if (cp >= 0xff00 && cp <= 0xff0f) return false;  // full-width punctuation
    if (cp >= 0x1f000 && cp <= 0x1faff) return false; // emoji and pictographs
    return !is_space(cp);
}

std::string sanitize_string(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = utf8_decode_one(s, i, cp);
        if (!len) { i++; continue; }
        // "a b/c.txt" becomes "abc.txt"; the result is empty when nothing qualifies.
        if (is_word_cp(cp) || cp == '.' || cp == '-') out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t n = utf8_decode_one(s, i, cp);
        if (!n) {
            // One replacement per invalid byte, so the result has as many elements as utf8_length
            // counts.
            out.push_back(0xFFFD);
            i++;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}
