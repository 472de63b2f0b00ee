// CLIP tokenizer: text clean-up, the pre-split into words, byte-level BPE
// over the merges table, the emphasis syntax and the 77-token windows.
//
// Letters are told apart from other characters by a small table instead of
// the full Unicode one: ASCII, and every non-ASCII character outside the
// punctuation, symbol and space blocks, counts as a letter; lower-casing is
// the program's own (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
#include "image/clip_tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"

namespace {

// A prompt gives at most this many windows; words longer than kMaxWord bytes
// are cut, so that BPE's quadratic pass stays bounded on any input.
constexpr size_t kMaxWindows = 64;
constexpr size_t kMaxWord = 256;
// Prompt bytes read (far more than 64 windows of tokens) and bracket depth:
// past them the emphasis pass, which rescales every piece inside a bracket
// when it closes, could take quadratic time.
constexpr size_t kMaxPromptBytes = 256 * 1024;
constexpr size_t kMaxDepth = 64;

bool is_space(uint32_t c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

bool is_letter(uint32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
    if (c == 0xD7 || c == 0xF7) return false;
    if (is_space(c)) return false;
    // General punctuation through the symbol blocks, CJK punctuation, the
    // private use area, specials, and the emoji and symbol planes.
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xE000 && c <= 0xF8FF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF20) || c >= 0xFFF0)
        return c >= 0x20000 && c < 0x30000; // the CJK extension planes hold letters
    return true;
}

// CLIP maps every byte to a printable character so that BPE can work on
// text: printable Latin-1 bytes stand for themselves, the rest are moved up
// past 255. byte_order lists the bytes in vocabulary order.
struct ByteMap {
    std::string symbol[256];
    int byte_order[256];
    ByteMap() {
        int n = 0, extra = 0;
        bool printable[256] = {};
        for (int b = 0; b < 256; b++) printable[b] = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        for (int b = 0; b < 256; b++)
            if (printable[b]) byte_order[n++] = b;
        for (int b = 0; b < 256; b++)
            if (!printable[b]) byte_order[n++] = b;
        for (int b = 0; b < 256; b++) utf8_append(symbol[b], printable[b] ? (uint32_t)b : 256u + (uint32_t)extra++);
    }
};

const ByteMap &byte_map() {
    static const ByteMap m;
    return m;
}

const char *kStart = "<|startoftext|>";
const char *kEnd = "<|endoftext|>";

// Collapses white space, trims and lower-cases.
std::vector<uint32_t> clean(const std::string &text) {
    std::vector<uint32_t> out;
    for (uint32_t c : utf8_to_u32(str_lower(text))) {
        if (is_space(c)) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool starts_with(const std::vector<uint32_t> &t, size_t at, const char *s) {
    for (size_t k = 0; s[k]; k++)
        if (at + k >= t.size() || t[at + k] != (unsigned char)s[k]) return false;
    return true;
}

} // namespace

bool ClipTokenizer::init(const std::vector<std::string> &merges, int vocab_size, std::string &err) {
    vocab_.clear();
    ranks_.clear();
    const ByteMap &bm = byte_map();
    for (int i = 0; i < 256; i++) vocab_[bm.symbol[bm.byte_order[i]]] = i;
    for (int i = 0; i < 256; i++) vocab_[bm.symbol[bm.byte_order[i]] + "</w>"] = 256 + i;
    // The version line: "#version: 0.2", or in CLIP's published file that
    // text after the file's own name in quotes.
    const size_t first = !merges.empty() && merges[0].find("#version") != std::string::npos ? 1 : 0;
    const long want = (long)vocab_size - 512 - 2;
    if (want < 0 || (long)(merges.size() - first) < want) {
        err = "the merges table has " + std::to_string(merges.size() - first) + " entries; the text encoder needs " +
              std::to_string(std::max(want, 0L));
        return false;
    }
    for (long i = 0; i < want; i++) {
        const std::string &m = merges[first + i];
        const size_t sp = m.find(' ');
        if (sp == std::string::npos || sp == 0 || sp + 1 >= m.size() || m.find(' ', sp + 1) != std::string::npos) {
            err = "merges table line " + std::to_string(first + i + 1) + " is not two symbols";
            return false;
        }
        std::string a = m.substr(0, sp), b = m.substr(sp + 1);
        ranks_.emplace(std::make_pair(a, b), (int)i);
        vocab_.emplace(a + b, 512 + (int32_t)i);
    }
    start_id_ = 512 + (int32_t)want;
    end_id_ = start_id_ + 1;
    vocab_[kStart] = start_id_;
    vocab_[kEnd] = end_id_;
    return true;
}

int32_t ClipTokenizer::id_of(const std::string &token) const {
    auto it = vocab_.find(token);
    return it == vocab_.end() ? -1 : it->second;
}

void ClipTokenizer::bpe(const std::string &word, std::vector<int32_t> &out) const {
    const ByteMap &bm = byte_map();
    std::vector<std::string> sym;
    for (unsigned char c : word) sym.push_back(bm.symbol[c]);
    if (sym.empty()) return;
    sym.back() += "</w>";
    while (sym.size() > 1) {
        int best = -1;
        size_t at = 0;
        for (size_t i = 0; i + 1 < sym.size(); i++) {
            auto it = ranks_.find({sym[i], sym[i + 1]});
            if (it != ranks_.end() && (best < 0 || it->second < best)) {
                best = it->second;
                at = i;
            }
        }
        if (best < 0) break;
        const std::string a = sym[at], b = sym[at + 1];
        std::vector<std::string> next;
        for (size_t i = 0; i < sym.size(); i++) {
            if (i + 1 < sym.size() && sym[i] == a && sym[i + 1] == b) {
                next.push_back(a + b);
                i++;
            } else {
                next.push_back(sym[i]);
            }
        }
        sym.swap(next);
    }
    for (const auto &s : sym) {
        const int32_t id = id_of(s);
        if (id >= 0) out.push_back(id); // always found: every merge result is in the vocabulary
    }
}

std::vector<int32_t> ClipTokenizer::encode(const std::string &text) const {
    std::vector<int32_t> out;
    const std::vector<uint32_t> t = clean(text);
    auto emit = [&](size_t from, size_t to) {
        std::string word;
        for (size_t k = from; k < to; k++) utf8_append(word, t[k]);
        for (size_t at = 0; at < word.size(); at += kMaxWord) bpe(word.substr(at, kMaxWord), out);
    };
    for (size_t i = 0; i < t.size();) {
        const uint32_t c = t[i];
        if (is_space(c)) {
            i++;
        } else if (starts_with(t, i, kStart) || starts_with(t, i, kEnd)) {
            const bool start = starts_with(t, i, kStart);
            out.push_back(start ? start_id_ : end_id_);
            i += std::char_traits<char>::length(start ? kStart : kEnd);
        } else if (c == '\'' && (starts_with(t, i, "'s") || starts_with(t, i, "'t") || starts_with(t, i, "'m") ||
                                 starts_with(t, i, "'d") || starts_with(t, i, "'re") || starts_with(t, i, "'ve") ||
                                 starts_with(t, i, "'ll"))) {
            const size_t n = (starts_with(t, i, "'re") || starts_with(t, i, "'ve") || starts_with(t, i, "'ll")) ? 3 : 2;
            emit(i, i + n);
            i += n;
        } else if (is_letter(c)) {
            size_t j = i;
            while (j < t.size() && is_letter(t[j])) j++;
            emit(i, j);
            i = j;
        } else if (is_digit(c)) {
            emit(i, i + 1);
            i++;
        } else {
            // A run of other characters; it stops where a special token starts.
            size_t j = i + 1;
            while (j < t.size() && !is_space(t[j]) && !is_letter(t[j]) && !is_digit(t[j]) &&
                   !starts_with(t, j, kStart) && !starts_with(t, j, kEnd))
                j++;
            emit(i, j);
            i = j;
        }
    }
    return out;
}

std::vector<WeightedText> parse_emphasis(const std::string &prompt) {
    std::vector<WeightedText> res;
    std::vector<size_t> round, square;
    auto multiply = [&](size_t from, float w) {
        for (size_t k = from; k < res.size(); k++) res[k].weight *= w;
    };
    // Literals are separate pieces here; pieces of equal weight join at the end.
    auto literal = [&](const std::string &s) { res.push_back({s, 1.0f}); };
    const size_t n = prompt.size();
    for (size_t i = 0; i < n;) {
        const char c = prompt[i];
        if (c == '\\' && i + 1 < n && std::string("()[]\\").find(prompt[i + 1]) != std::string::npos) {
            literal(std::string(1, prompt[i + 1]));
            i += 2;
        } else if (c == '(' && round.size() < kMaxDepth) {
            round.push_back(res.size());
            i++;
        } else if (c == '[' && square.size() < kMaxDepth) {
            square.push_back(res.size());
            i++;
        } else if (c == ':' && !round.empty()) {
            // ":w)" with w made of digits, dots and a sign, blanks allowed around it.
            size_t j = i + 1;
            while (j < n && (prompt[j] == ' ' || prompt[j] == '\t')) j++;
            const size_t num = j;
            if (j < n && (prompt[j] == '+' || prompt[j] == '-')) j++;
            while (j < n && (std::isdigit((unsigned char)prompt[j]) || prompt[j] == '.')) j++;
            const std::string digits = prompt.substr(num, j - num);
            while (j < n && (prompt[j] == ' ' || prompt[j] == '\t')) j++;
            char *end = nullptr;
            const float w = digits.empty() ? 0.0f : std::strtof(digits.c_str(), &end);
            if (j < n && prompt[j] == ')' && end && *end == '\0') {
                multiply(round.back(), w);
                round.pop_back();
                i = j + 1;
            } else {
                literal(":");
                i++;
            }
        } else if (c == ')' && !round.empty()) {
            multiply(round.back(), 1.1f);
            round.pop_back();
            i++;
        } else if (c == ']' && !square.empty()) {
            multiply(square.back(), 1.0f / 1.1f);
            square.pop_back();
            i++;
        } else {
            // Plain text up to the next special character (a bracket past
            // the depth limit is plain text too).
            size_t j = i + 1;
            while (j < n && std::string("\\()[]:").find(prompt[j]) == std::string::npos) j++;
            res.push_back({prompt.substr(i, j - i), 1.0f});
            i = j;
        }
    }
    for (size_t pos : round) multiply(pos, 1.1f);
    for (size_t pos : square) multiply(pos, 1.0f / 1.1f);
    std::vector<WeightedText> merged;
    for (auto &p : res) {
        if (!merged.empty() && merged.back().weight == p.weight) merged.back().text += p.text;
        else merged.push_back(p);
    }
    if (merged.empty()) merged.push_back({"", 1.0f});
    return merged;
}

std::vector<TokenWindow> ClipTokenizer::windows(const std::string &prompt, int32_t pad_id) const {
    std::vector<int32_t> ids;
    std::vector<float> weights;
    const std::string_view head(prompt.data(), std::min(prompt.size(), kMaxPromptBytes));
    for (const auto &piece : parse_emphasis(std::string(head))) {
        for (int32_t id : encode(piece.text)) {
            ids.push_back(id);
            weights.push_back(piece.weight);
        }
        if (ids.size() > kMaxWindows * kClipChunk) break;
    }
    std::vector<TokenWindow> out;
    for (size_t at = 0; out.empty() || (at < ids.size() && out.size() < kMaxWindows); at += kClipChunk) {
        TokenWindow w;
        w.ids.push_back(start_id_);
        w.weights.push_back(1.0f);
        for (size_t k = at; k < ids.size() && k < at + kClipChunk; k++) {
            w.ids.push_back(ids[k]);
            w.weights.push_back(weights[k]);
        }
        w.ids.push_back(end_id_);
        w.weights.push_back(1.0f);
        while ((int)w.ids.size() < kClipWindow) {
            w.ids.push_back(pad_id);
            w.weights.push_back(1.0f);
        }
        out.push_back(std::move(w));
    }
    return out;
}
