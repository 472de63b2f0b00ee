// Tokenizing and detokenizing with a llama.cpp vocabulary (see tokens.h).
#include "common/tokens.h"

#include <algorithm>
#include <climits>
#include <mutex>

std::vector<llama_token> tokenize_text(const llama_vocab *vocab, const std::string &text, bool add_special,
                                       bool parse_special) {
    if (!vocab || text.size() > (size_t)INT_MAX / 2) return {};
    std::vector<llama_token> out(text.size() + 4);
    int n = llama_tokenize(vocab, text.data(), (int32_t)text.size(), out.data(), (int32_t)out.size(), add_special,
                           parse_special);
    if (n == INT_MIN) return {};
    if (n < 0) {
        out.resize((size_t)-n);
        n = llama_tokenize(vocab, text.data(), (int32_t)text.size(), out.data(), (int32_t)out.size(), add_special,
                           parse_special);
        if (n < 0) return {};
    }
    out.resize((size_t)n);
    return out;
}

// Bytes of the longest token of the vocabulary (computed once per vocabulary).
static size_t longest_token_bytes(const llama_vocab *vocab) {
    static std::mutex mu;
    static const llama_vocab *seen = nullptr;
    static size_t longest = 0;
    std::lock_guard<std::mutex> lk(mu);
    if (seen != vocab) {
        longest = 1;
        const int n = llama_vocab_n_tokens(vocab);
        for (llama_token t = 0; t < n; t++) longest = std::max(longest, token_piece(vocab, t, true).size());
        seen = vocab;
    }
    return longest;
}

std::vector<llama_token> tokenize_tail(const llama_vocab *vocab, std::string_view text, size_t keep) {
    constexpr size_t whole_below = 1u << 20;
    constexpr size_t margin_tokens = 64;
    if (!vocab) return {};
    if (text.size() > whole_below) {
        size_t tail = (keep + margin_tokens) * longest_token_bytes(vocab) + 4096;
        if (tail < text.size()) {
            size_t start = text.size() - tail;
            while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start++;
            auto toks = tokenize_text(vocab, std::string(text.substr(start)), false);
            if (toks.size() >= keep + margin_tokens / 2) return toks;
        }
    }
    return tokenize_text(vocab, std::string(text), false);
}

// Text leaves the library as C strings: a NUL byte (a byte token a model may
// emit) would cut the whole text, the stream and the pending text short at
// different places, so it is dropped from the piece.
static std::string without_nul(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

std::string token_piece(const llama_vocab *vocab, llama_token tok, bool render_special) {
    if (!vocab || tok < 0 || tok >= llama_vocab_n_tokens(vocab)) return {};
    char buf[128];
    int n = llama_token_to_piece(vocab, tok, buf, sizeof buf, 0, render_special);
    if (n >= 0) return without_nul(std::string(buf, (size_t)n));
    std::string big((size_t)-n, '\0');
    n = llama_token_to_piece(vocab, tok, big.data(), (int32_t)big.size(), 0, render_special);
    if (n < 0) return {};
    big.resize((size_t)n);
    return without_nul(std::move(big));
}

std::string detokenize_tokens(const llama_vocab *vocab, const std::vector<llama_token> &toks) {
    std::string out;
    if (!vocab) return out;
    const int n_vocab = llama_vocab_n_tokens(vocab);
    for (llama_token t : toks) {
        if (t < 0 || t >= n_vocab) continue; // outside ids are skipped, never read out of bounds
        out += token_piece(vocab, t, false);
    }
    return out;
}
