// Text as the speech model reads it: lower-case words of the letters a to z,
// with numbers, common abbreviations and symbols written out as words, and
// long texts cut into segments the model can speak in one go.
#pragma once

#include <string>
#include <vector>

// Most words in one segment: a segment and its speaker example must fit the
// speech model's context together.
constexpr size_t kSpeechSegmentWords = 24;

// "1234.5" -> "one thousand two hundred thirty four point five".
std::string number_to_words(const std::string &digits, const std::string &fraction = "");

// The words of a text, sentence by sentence, packed into segments of at most
// kSpeechSegmentWords words (a longer sentence is cut). Characters that have
// no spoken form are dropped; an empty result means nothing to say.
std::vector<std::vector<std::string>> speech_segments(const std::string &text);
