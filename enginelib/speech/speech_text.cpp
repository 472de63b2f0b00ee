// Request text to the words the speech model reads (see speech_text.h).
#include "speech/speech_text.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace {

// Turns raw request text into lower-case words without punctuation, grouped into segments that are
// spoken one at a time. A single pass over the code points picks out numbers, letter runs, symbols
// and sentence marks, and hands their words to a splitter that collects sentences and enforces the
// overall word limit. A second pass packs those sentences into segments, cutting between sentences
// where it can. The tables and small helpers below supply the spellings, and number_to_words also
// stands alone for callers that already have the digits.
const char *kOnes[] = {"zero",    "one",     "two",       "three",    "four",     "five",    "six",
                       "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                       "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit; 0 and 1 stay blank because below_thousand takes values under 20 from
// kOnes.
const char *kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// Indexed by how many three-digit groups follow. The last entry sets the 15-digit limit in
// number_to_words, so a longer table and that limit must change together.
const char *kScales[] = {"", "thousand", "million", "billion", "trillion"};

void append_word(std::string &out, const std::string &w) {
    // Empty pieces are skipped, so the blank scale of the last group leaves no stray space.
    if (w.empty()) return;
    if (!out.empty()) out += ' ';
    out += w;
}

// Takes 0 to 999 and gives an empty string for 0, so callers supply "zero" themselves. 342 becomes
// "three hundred forty two", without "and".
std::string below_thousand(int n) {
    std::string out;
    if (n >= 100) {
        append_word(out, kOnes[n / 100]);
        append_word(out, "hundred");
        n %= 100;
    }
    if (n >= 20) {
        append_word(out, kTens[n / 10]);
        if (n % 10) append_word(out, kOnes[n % 10]);
    } else if (n > 0) {
        append_word(out, kOnes[n]);
    }
    return out;
}

// Each character must be an ASCII digit, since it indexes kOnes directly.
std::string digit_by_digit(const std::string &digits) {
    std::string out;
    for (char c : digits) append_word(out, kOnes[c - '0']);
    return out;
}

// Ordinal form of the last word of a number: "twenty one" -> "twenty first".
std::string ordinal(const std::string &words) {
    static const std::pair<const char *, const char *> irregular[] = {
        {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
        {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    // Only the last word changes; everything up to and including the last space is kept as the
    // head.
    const size_t sp = words.rfind(' ');
    const std::string head = sp == std::string::npos ? "" : words.substr(0, sp + 1);
    std::string last = sp == std::string::npos ? words : words.substr(sp + 1);
    for (auto &[from, to] : irregular)
        if (last == from) return head + to;
    // Covers the tens: "twenty" loses its y and becomes "twentieth". The rest simply take "th", as
    // in "hundredth".
    if (last.ends_with("y")) return head + last.substr(0, last.size() - 1) + "ieth";
    return head + last + "th";
}

// Abbreviations read with their full stop; matched on the lower-case word.
const std::pair<const char *, const char *> kAbbreviations[] = {
    {"mr", "mister"},   {"mrs", "missus"},  {"ms", "miss"},       {"dr", "doctor"},  {"st", "saint"},
    {"jr", "junior"},   {"sr", "senior"},   {"prof", "professor"}, {"vs", "versus"}, {"etc", "etcetera"},
    {"approx", "approximately"}, {"dept", "department"}, {"gen", "general"}, {"capt", "captain"},
    {"lt", "lieutenant"}, {"mt", "mount"}, {"ft", "feet"},      {"e.g", "for example"},
    {"i.e", "that is"}};

// Symbols spoken as words.
const char *symbol_word(uint32_t c) {
    switch (c) {
    case '&': return "and";
    case '%': return "percent";
    case '+': return "plus";
    case '=': return "equals";
    case '@': return "at";
    case '#': return "number";
    case '$': return "dollars";
    case 0x20AC: return "euros";
    case 0xA3: return "pounds";
    case 0xB0: return "degrees";
    default: return nullptr;
    }
}

// The plain letter of an accented Latin-1 letter, 0 when there is none.
char plain_letter(uint32_t c) {
    // The modulo folds U+00E0..U+00FF onto the same 32 entries: U+00E9 gives (0xE9 - 0xC0) % 32 =
    // 9, an "e". The slash holds the place of the multiplication and division signs, which are not
    // letters. U+00FF is handled apart because its entry belongs to the sharp s.
    static const char *latin1 = "aaaaaaaceeeeiiiidnooooo/ouuuuyts"; // U+00C0..U+00DF, lower-cased
    if (c < 0xC0 || c > 0xFF) return 0;
    if (c == 0xFF) return 'y';
    const char p = latin1[(c - 0xC0) % 32];
    return p == '/' ? 0 : p;
}

// ASCII digits only, which lets the number code narrow them to char and index tables with them.
bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool is_letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || plain_letter(c); }
char lower_letter(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return (char)(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return (char)c;
    return plain_letter(c);
}

// A sentence end merely marks where a segment may be cut; the mark itself never reaches the words.
bool sentence_end(uint32_t c) { return c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == '\n'; }

struct Splitter {
    // Starts with one empty sentence, so back() is valid from the first word on.
    std::vector<std::vector<std::string>> sentences{{}};
    size_t count = 0;
    bool full() const { return count >= kSpeechMaxWords; }
    // Splits on spaces, as one number or abbreviation can give several words. The limit is checked
    // per word, so a long number may be cut partway.
    void words(const std::string &spaced) {
        size_t i = 0;
        while (i < spaced.size() && !full()) {
            size_t j = spaced.find(' ', i);
            if (j == std::string::npos) j = spaced.size();
            if (j > i) {
                sentences.back().push_back(spaced.substr(i, j - i));
                count++;
            }
            i = j + 1;
        }
    }
    void end_sentence() {
        // Opens a new sentence only after a non-empty one, so "?!" or blank lines add nothing. The
        // last sentence may still be empty.
        if (!sentences.back().empty()) sentences.emplace_back();
    }
};

} // namespace

std::string number_to_words(const std::string &digits, const std::string &fraction) {
    // Leading zeros go first, down to one digit, so "007" reads as "seven" and does not count
    // towards the length limit.
    std::string d = digits;
    while (d.size() > 1 && d[0] == '0') d.erase(0, 1);
    std::string out;
    if (d.empty()) {
        out = "zero";
    } else if (d.size() > 15) {
        out = digit_by_digit(d); // beyond trillions: read digit by digit
    } else {
        const int groups = (int)(d.size() + 2) / 3;
        // The first group takes the 1 to 3 digits left over. For "12345" there are 2 groups and
        // first is 2, giving "12" with "thousand", then "345".
        const size_t first = d.size() - (size_t)(groups - 1) * 3;
        for (int g = 0; g < groups; g++) {
            const size_t start = g == 0 ? 0 : first + (size_t)(g - 1) * 3;
            const int n = std::stoi(d.substr(start, g == 0 ? first : 3));
            // A zero group drops its scale too, so "1000000" is "one million" with no "thousand".
            if (n == 0) continue;
            append_word(out, below_thousand(n));
            append_word(out, kScales[groups - 1 - g]);
        }
        // Reached with nothing written when the number is a plain 0.
        if (out.empty()) out = "zero";
    }
    if (!fraction.empty()) {
        append_word(out, "point");
        append_word(out, digit_by_digit(fraction));
    }
    return out;
}

std::vector<std::vector<std::string>> speech_segments(const std::string &text) {
    // Only the first MiB is read: far more text than kSpeechMaxWords words need.
    const std::u32string s = utf8_to_u32(std::string_view(text).substr(0, size_t(1) << 20));
    const size_t n = s.size();
    Splitter sp;
    std::string word; // the letters of the word being read
    std::string unit; // a currency read before its amount, spoken after it
    auto flush_word = [&] {
        if (!word.empty()) sp.words(word);
        word.clear();
    };
    for (size_t i = 0; i < n && !sp.full();) {
        const uint32_t c = s[i];
        if (is_digit(c)) {
            // The hyphen was already dropped as an ordinary character, so it is looked up again
            // here. "-5" gives "minus five", while "10-20" and "covid-19" get no minus.
            flush_word();
            // A minus sign right before the digits, at a word boundary.
            if (i > 0 && s[i - 1] == '-' && (i < 2 || (!is_letter(s[i - 2]) && !is_digit(s[i - 2])))) sp.words("minus");
            std::string digits, fraction;
            // Thousands separators: a comma followed by exactly three digits.
            auto separator = [&](size_t k) {
                // The check for a fourth digit keeps "1,2345" as two numbers. The bound on k + 3
                // keeps the lookahead inside the text.
                return s[k] == ',' && k + 3 < n && is_digit(s[k + 1]) && is_digit(s[k + 2]) && is_digit(s[k + 3]) &&
                       (k + 4 >= n || !is_digit(s[k + 4]));
            };
            while (i < n && (is_digit(s[i]) || (!digits.empty() && separator(i)))) {
                if (s[i] != ',') digits += (char)s[i];
                i++;
            }
            // The stop counts as a decimal point only with a digit after it, so the one in "in
            // 1999." still ends the sentence.
            if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
                i++;
                while (i < n && is_digit(s[i])) fraction += (char)s[i++];
            }
            std::string words = number_to_words(digits, fraction);
            // Ordinals: 1st, 2nd, 3rd, 4th.
            if (fraction.empty() && i + 1 < n) {
                std::string suf{lower_letter(s[i]), lower_letter(s[i + 1])};
                // The suffix must end the word: "5th" is an ordinal, "5standard" is not.
                const bool ends = i + 2 >= n || !is_letter(s[i + 2]);
                if (ends && (suf == "st" || suf == "nd" || suf == "rd" || suf == "th")) {
                    words = ordinal(words);
                    i += 2;
                }
            }
            sp.words(words);
            // Puts the currency after its amount: "$5" becomes "five dollars".
            if (!unit.empty()) sp.words(unit);
            unit.clear();
            continue;
        }
        if (is_letter(c)) {
            // A whole run of letters (and inner full stops, for "e.g.").
            size_t j = i;
            std::string w;
            // Apostrophes are passed over without being copied, so "don't" becomes "dont". An
            // inner stop is taken only before a single letter and another stop, which leaves the
            // final stop of "e.g." for the abbreviation check.
            while (j < n && (is_letter(s[j]) || s[j] == '\'' || s[j] == 0x2019 ||
                             (s[j] == '.' && j + 1 < n && is_letter(s[j + 1]) && j + 2 < n && s[j + 2] == '.'))) {
                if (is_letter(s[j])) w += lower_letter(s[j]);
                else if (s[j] == '.') w += '.';
                j++;
            }
            if (j < n && s[j] == '.') {
                bool matched = false;
                for (auto &[abbr, full] : kAbbreviations) {
                    if (w == abbr) {
                        flush_word();
                        sp.words(full);
                        matched = true;
                        break;
                    }
                }
                if (matched) {
                    // Steps past the stop as well, so "Dr. Smith" is not split into two sentences.
                    i = j + 1;
                    continue;
                }
            }
            std::string letters;
            // Unmatched initials are spelled out: "u.s.a" becomes the three words "u s a".
            for (char ch : w)
                if (ch != '.') letters += ch;
                else letters += ' ';
            flush_word();
            word = letters;
            flush_word();
            i = j;
            continue;
        }
        flush_word();
        const bool currency = c == '$' || c == 0x20AC || c == 0xA3;
        // The unit is held back only when a digit comes next, so the number branch uses it on the
        // very next turn. Otherwise the symbol is spoken where it stands.
        if (currency && i + 1 < n && is_digit(s[i + 1])) unit = symbol_word(c);
        else if (const char *w = symbol_word(c)) sp.words(w);
        else if (sentence_end(c)) sp.end_sentence();
        i++; // any other character separates words or is dropped
    }
    flush_word();

    std::vector<std::vector<std::string>> segments;
    std::vector<std::string> cur;
    for (auto &sentence : sp.sentences) {
        if (sentence.empty()) continue;
        // Closes the segment early rather than split a sentence that would overflow it. With a
        // limit of 30, 25 words held and 10 coming, the 10 start a new segment.
        if (!cur.empty() && cur.size() + sentence.size() > kSpeechSegmentWords) {
            segments.push_back(std::move(cur));
            cur.clear();
        }
        for (auto &w : sentence) {
            // Takes effect for a sentence longer than a whole segment, which is cut at the limit;
            // its tail stays open for the next sentence to join.
            if (cur.size() == kSpeechSegmentWords) {
                segments.push_back(std::move(cur));
                cur.clear();
            }
            cur.push_back(w);
        }
    }
    if (!cur.empty()) segments.push_back(std::move(cur));
    // No segment is empty, and text without speakable words gives an empty list, which run_tts
    // reports as a failure.
    return segments;
}
