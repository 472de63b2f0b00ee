// Transcriptions as JSON, plain text, SubRip and WebVTT subtitles, and
// OpenAI's verbose JSON.
#include "server/transcript_formats.h"

#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace {

// Renders a transcription as a body with its content type. transcript_answer picks the format;
// both subtitle kinds share cues, and verbose JSON rounds its times to milliseconds.
// transcript_format_known refuses a name missing from this list, while transcript_answer falls
// back to plain JSON, so a new format needs an entry here and a branch there.
const char *const kFormats[] = {"json", "text", "srt", "vtt", "verbose_json"};

// The cues of a subtitle file: "start --> end", then the segment's text.
std::string cues(const Transcription &t, char separator, bool numbered) {
    std::string out;
    int n = 0;
    for (const TranscriptSegment &s : t.segments) {
        // The increment comes first, so cues count from 1, while the segment ids of the verbose
        // JSON start at 0.
        if (numbered) out += std::to_string(++n) + "\n";
        out += subtitle_time(s.start, separator) + " --> " + subtitle_time(s.end, separator) + "\n" +
               str_strip(s.text) + "\n\n";
    }
    return out;
}

// Seconds as JSON gives them back, to the millisecond.
double seconds(double s) { return std::round(s * 1000) / 1000; }

json verbose(const Transcription &t) {
    json segments = json::array();
    long long id = 0;
    for (const TranscriptSegment &s : t.segments)
        segments.push_back({{"id", id++}, {"start", seconds(s.start)}, {"end", seconds(s.end)}, {"text", s.text}});
    return {{"task", "transcribe"},
            {"language", t.language},
            {"duration", seconds(t.duration)},
            {"text", t.text},
            {"segments", segments}};
}

} // namespace

bool transcript_format_known(const std::string &format) {
    for (const char *f : kFormats)
        if (format == f) return true;
    return false;
}

std::string subtitle_time(double seconds, char separator) {
    // The test is false for NaN, infinity and negatives, which keeps llround in its domain.
    // Rounding once before the split lets carries through: 59.9996 s is 60000 ms and prints
    // 00:01:00,000, not a 60th second.
    const long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000) : 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, separator,
             ms % 1000);
    return buf;
}

TranscriptAnswer transcript_answer(const std::string &format, const Transcription &t) {
    if (format == "text") return {"text/plain; charset=utf-8", t.text + "\n"};
    if (format == "srt") return {"text/plain; charset=utf-8", cues(t, ',', true)};
    if (format == "vtt") return {"text/vtt; charset=utf-8", "WEBVTT\n\n" + cues(t, '.', false)};
    if (format == "verbose_json") return {"application/json", json_dumps(verbose(t))};
    return {"application/json", json_dumps(json{{"text", t.text}})};
}
