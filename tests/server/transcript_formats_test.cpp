// The transcription answer formats: each one's content type and whole body for
// a transcription of two segments, and the subtitle cue times.
#include <gtest/gtest.h>

#include "server/transcript_formats.h"

// Both separators go through the same function, so each row pins one set of digits twice: a comma
// before the milliseconds for SRT and a dot for WebVTT. A change to the arithmetic that alters one
// column must alter the other in the same way.
TEST(TranscriptFormats, SubtitleTimes) {
    struct Case {
        double seconds;
        const char *srt, *vtt;
    };
    // 3723.004 s is 1 h (3600), 2 min (120), 3 s and 4 ms. 59.9996 s must be rounded to 60000 ms
    // before it is split into fields; splitting first would leave 59 s with 1000 ms. A negative
    // time is clamped to zero.
    const Case cases[] = {
        {0, "00:00:00,000", "00:00:00.000"},
        {1.5, "00:00:01,500", "00:00:01.500"},
        {61.25, "00:01:01,250", "00:01:01.250"},
        {3723.004, "01:02:03,004", "01:02:03.004"},
        {59.9996, "00:01:00,000", "00:01:00.000"},  // rounding carries into the minutes
        {3599.9999, "01:00:00,000", "01:00:00.000"}, // and the hours
        {360000.5, "100:00:00,500", "100:00:00.500"}, // hours grow past two digits
        {-2, "00:00:00,000", "00:00:00.000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(subtitle_time(c.seconds, ','), c.srt) << c.seconds;
        EXPECT_EQ(subtitle_time(c.seconds, '.'), c.vtt) << c.seconds;
    }
}

TEST(TranscriptFormats, EachFormatsTypeAndBody) {
    Transcription t;
    t.text = "Hello there. General Kenobi!";
    t.language = "english";
    t.duration = 4.2;
    // The segment texts begin with a space. The cue formats are expected to drop it, while
    // verbose_json must hand it on unchanged.
    t.segments = {{0, 1.52, " Hello there."}, {1.52, 4.0, " General Kenobi!"}};
    struct Case {
        const char *format, *content_type, *body;
    };
    const Case cases[] = {
        {"json", "application/json", R"({"text": "Hello there. General Kenobi!"})"},
        {"text", "text/plain; charset=utf-8", "Hello there. General Kenobi!\n"},
        {"srt", "text/plain; charset=utf-8",
         "1\n00:00:00,000 --> 00:00:01,520\nHello there.\n\n2\n00:00:01,520 --> 00:00:04,000\nGeneral Kenobi!\n\n"},
        {"vtt", "text/vtt; charset=utf-8",
         "WEBVTT\n\n00:00:00.000 --> 00:00:01.520\nHello there.\n\n00:00:01.520 --> 00:00:04.000\nGeneral Kenobi!\n\n"},
        {"verbose_json", "application/json",
         R"({"task": "transcribe", "language": "english", "duration": 4.2, "text": "Hello there. General Kenobi!",
             "segments": [{"id": 0, "start": 0.0, "end": 1.52, "text": " Hello there."},
                          {"id": 1, "start": 1.52, "end": 4.0, "text": " General Kenobi!"}]})"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(transcript_format_known(c.format));
        const TranscriptAnswer a = transcript_answer(c.format, t);
        EXPECT_EQ(a.content_type, c.content_type) << c.format;
        // JSON bodies are compared as parsed values, so spacing and key order are free; the other
        // formats must match byte for byte, blank lines included.
        if (a.content_type == "application/json") {
            EXPECT_EQ(json::parse(a.body), json::parse(c.body)) << c.format;
        } else {
            EXPECT_EQ(a.body, c.body) << c.format;
        }
    }
    // Names match exactly: case, a trailing space and the empty string each make a format unknown.
    for (const char *unknown : {"JSON", "xml", "", "srt "}) EXPECT_FALSE(transcript_format_known(unknown)) << unknown;

    // A failed transcription: no text, no cues.
    const Transcription failed;
    EXPECT_EQ(transcript_answer("srt", failed).body, "");
    EXPECT_EQ(transcript_answer("vtt", failed).body, "WEBVTT\n\n");
    // The key must hold an empty array; a missing or null one would not compare equal.
    EXPECT_EQ(json::parse(transcript_answer("verbose_json", failed).body)["segments"], json::array());
}
