// Text to tokens and back with the loaded model's vocabulary. Safe from any
// thread: the vocabulary is read-only once loaded.
#pragma once

#include <string>
#include <vector>

#include "llama.h"

std::vector<llama_token> tokenize_text(const llama_vocab *vocab, const std::string &text, bool add_special,
                                       bool parse_special = true);
// The raw bytes of one token (special tokens only when render_special).
std::string token_piece(const llama_vocab *vocab, llama_token tok, bool render_special);
std::string detokenize_tokens(const llama_vocab *vocab, const std::vector<llama_token> &toks);
