// The T5 tokenizer: SentencePiece's unigram model, read from the T5 file
// itself when it is a llama.cpp GGUF carrying its vocabulary
// ("tokenizer.ggml.*", tokenized by llama.cpp's own UGM tokenizer through a
// vocabulary-only load), else from the SentencePiece model file beside it
// (spiece.model or tokenizer.model, read by libsentencepiece). Every
// sequence ends in the end token </s> (id 1) and is padded with <pad> (0).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// File names of the SentencePiece model looked for beside the T5 weights, in order.
inline constexpr const char *kT5TokenizerFiles[] = {"spiece.model", "tokenizer.model"};

// One sequence for the encoder and its emphasis weights (1 for the end token and padding).
struct T5Tokens {
    std::vector<int32_t> ids;
    std::vector<float> weights;
};

class T5Tokenizer {
  public:
    T5Tokenizer();
    T5Tokenizer(const T5Tokenizer &) = delete;
    T5Tokenizer &operator=(const T5Tokenizer &) = delete;
    ~T5Tokenizer();

    // The tokenizer of the T5 weights in `weights_path`: the file's own
    // vocabulary, else a SentencePiece model beside it. False with err
    // naming what was looked for when there is none, or why one failed.
    bool load(const std::string &weights_path, std::string &err);
    // Reads a SentencePiece model file.
    bool load_model_file(const std::string &path, std::string &err);

    // The pieces of a text, without the end token.
    std::vector<int32_t> encode(const std::string &text) const;
    // The prompt (with the emphasis syntax of clip_tokenizer.h) in sequences
    // of `length` ids: up to length - 1 tokens, the end token, padding.
    // At most max_sequences (at least one); what follows is dropped.
    std::vector<T5Tokens> sequences(const std::string &prompt, int length, int max_sequences) const;

    int32_t end_id() const { return end_id_; }
    int32_t pad_id() const { return pad_id_; }
    // The vocabulary's size: ids are below it.
    int vocab_size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int32_t end_id_ = 1, pad_id_ = 0;
};
