// Text to tokens and back with the loaded model's vocabulary. Safe from any
// thread: the vocabulary is read-only once loaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llama.h"

std::vector<llama_token> tokenize_text(const llama_vocab *vocab, const std::string &text, bool add_special,
                                       bool parse_special = true);
// The last `keep` or more tokens of a text, without tokenizing all of a very long
// one: only a tail long enough to hold them is tokenized (its first few tokens,
// where the cut falls, are among those a caller keeping `keep` drops anyway).
// Texts of ordinary length are tokenized whole, as tokenize_text does.
std::vector<llama_token> tokenize_tail(const llama_vocab *vocab, std::string_view text, size_t keep);
// The raw bytes of one token (special tokens only when render_special).
std::string token_piece(const llama_vocab *vocab, llama_token tok, bool render_special);
std::string detokenize_tokens(const llama_vocab *vocab, const std::vector<llama_token> &toks);
