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

// Most words read from one text: far more than the audio-token limit of a
// request can speak, and a bound on what a huge text costs.
constexpr size_t kSpeechMaxWords = 4096;

// The words of a text, sentence by sentence, packed into segments of at most
// kSpeechSegmentWords words (a longer sentence is cut). Characters that have
// no spoken form are dropped; words past kSpeechMaxWords are not read. An
// empty result means nothing to say.
std::vector<std::vector<std::string>> speech_segments(const std::string &text);
