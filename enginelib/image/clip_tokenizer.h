// The CLIP tokenizer of the image models' text encoders: lower-cased,
// byte-level BPE over a merges table, with the prompt emphasis syntax of
// common front ends ("(word)", "[word]", "(word:1.2)") and long prompts cut
// into 77-token windows of 75 tokens between a start and an end token.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One prompt piece and its emphasis weight.
struct WeightedText {
    std::string text;
    float weight;
};

// The emphasis syntax: "(x)" multiplies by 1.1, "[x]" divides by 1.1,
// "(x:w)" sets w; "\(" and the like are literal brackets. Adjacent pieces of
// equal weight are joined; an unclosed bracket runs to the end. Brackets
// nested deeper than 64 are plain text.
std::vector<WeightedText> parse_emphasis(const std::string &prompt);

struct TokenWindow {
    std::vector<int32_t> ids;    // kClipWindow ids: start, up to 75 tokens, end, padding
    std::vector<float> weights;  // one per id; 1 for start, end and padding
};

constexpr int kClipWindow = 77;
constexpr int kClipChunk = kClipWindow - 2;

class ClipTokenizer {
  public:
    // Builds the vocabulary from a merges table ("a b" per entry; a first
    // line holding "#version" is skipped) for an encoder with vocab_size tokens:
    // 512 byte tokens, then as many merges as fit, then the start and end
    // tokens. False with err when the table is too short or malformed.
    bool init(const std::vector<std::string> &merges, int vocab_size, std::string &err);

    std::vector<int32_t> encode(const std::string &text) const;
    // The prompt with emphasis, in windows; at least one window, at most 64
    // (the first 256 KiB of the prompt are read).
    // pad_id: the padding token (the end token for SD 1.x, 0 for OpenCLIP).
    std::vector<TokenWindow> windows(const std::string &prompt, int32_t pad_id) const;

    int32_t start_id() const { return start_id_; }
    int32_t end_id() const { return end_id_; }
    int32_t id_of(const std::string &token) const; // -1 when absent

  private:
    void bpe(const std::string &word, std::vector<int32_t> &out) const;
    std::map<std::string, int32_t> vocab_;
    std::map<std::pair<std::string, std::string>, int> ranks_;
    int32_t start_id_ = -1, end_id_ = -1;
};
