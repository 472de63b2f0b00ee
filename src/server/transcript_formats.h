// The answer formats of the transcription routes, as OpenAI's
// "response_format" names them: "json" ({"text"}), "text", "srt", "vtt" and
// "verbose_json" (language, duration, text and timed segments).
#pragma once

#include <string>

#include "engine/transcribe.h"

// One answer: its content type and body.
struct TranscriptAnswer {
    std::string content_type;
    std::string body;
};

// Whether `format` is one of the names above.
bool transcript_format_known(const std::string &format);

// The transcription in a known format.
TranscriptAnswer transcript_answer(const std::string &format, const Transcription &t);

// A subtitle cue time, hours:minutes:seconds and milliseconds, the
// milliseconds after `separator` (SRT has ',', WebVTT '.'): "01:02:03,004".
// Hours take as many digits as they need; negative times are 0.
std::string subtitle_time(double seconds, char separator);
