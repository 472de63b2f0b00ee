// The multipart reader of the transcription routes, on hand-made bodies.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "server/file_upload.h"

namespace {

// Feeds hand-made multipart bodies to the two upload readers and checks what they find. The tests
// join parts made by field and add the closing "--XyZ--" themselves.
// extract_transcribe_from_file_upload yields a JSON object whose file is a data URL, which
// file_bytes decodes again, while read_image_upload yields an optional with name, bytes and an
// overwrite flag. A body that is no upload gives null fields or an empty optional, not an error.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Lines passed in extra must each end with their own line break, because the blank line that
// closes the headers follows directly. The line break after value belongs to the next boundary and
// not to the content.
std::string field(const std::string &disposition, const std::string &value, const std::string &extra = "") {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" + value + "\r\n";
}

// If the base64 does not decode, the marker text comes back, so the caller's comparison fails
// readably instead of reading an empty optional.
std::string file_bytes(const json &r) {
    const std::string f = r["file"].get<std::string>();
    const std::string prefix = "data:audio/wav;base64,";
    EXPECT_TRUE(f.starts_with(prefix)) << f;
    return base64_decode(f.substr(prefix.size())).value_or("<not base64>");
}

} // namespace

TEST(FileUpload, ReadsTheFileAndTheFields) {
    // Binary content with line breaks and a blank line inside: only the part's
    // last line break ends it.
    const std::string audio = std::string("RIFF\0\x01\xff", 7) + "\r\n\r\nmore\r\nbytes";
    const std::string body = field("name=\"model\"", "whisper-1") +
                             field("name=\"file\"; filename=\"speech.mp3\"", audio, "Content-Type: audio/mpeg\r\n") +
                             field("name=\"prompt\"", "  two lines\r\nof prompt ") + field("name=\"language\"", "DE") +
                             field("name=\"response_format\"", "srt") + "--XyZ--\r\n";
    const json r = extract_transcribe_from_file_upload(body, kType);
    // The comparison covers the zero byte too: audio was built with an explicit length of 7, four
    // letters and three raw bytes, so it does not stop at the zero.
    EXPECT_EQ(file_bytes(r), audio);
    // Spaces around the value are stripped, the line break within it stays.
    EXPECT_EQ(r["prompt"], "two lines\r\nof prompt");
    EXPECT_EQ(r["language"], "DE");
    EXPECT_EQ(r["response_format"], "srt");
}

TEST(FileUpload, FirstFileCountsLaterFieldsOverride) {
    const std::string body = field("name=\"file\"; filename=\"a.wav\"", "first") +
                             field("name=\"file\"; filename=\"b.wav\"", "second") +
                             field("name=\"language\"", "en") + field("name=\"language\"", "fr") + "--XyZ--\r\n";
    const json r = extract_transcribe_from_file_upload(body, kType);
    // Files and fields follow opposite rules: the first file stays, while a repeated field takes
    // the last value.
    EXPECT_EQ(file_bytes(r), "first");
    EXPECT_EQ(r["language"], "fr");
    // A field that was not sent is null, which callers can tell from an empty one.
    EXPECT_TRUE(r["prompt"].is_null());
}

TEST(FileUpload, WhatIsNotAnUploadFindsNothing) {
    struct Case {
        const char *what;
        std::string body, content_type;
    };
    const std::string good = field("name=\"file\"; filename=\"a.wav\"", "abc") + "--XyZ--\r\n";
    const Case cases[] = {
        {"no content type", good, ""},
        {"no boundary in the content type", good, "multipart/form-data"},
        {"an empty boundary", good, "multipart/form-data; boundary="},
        {"a file field without a file name", field("name=\"file\"", "abc") + "--XyZ--", kType},
        // A file named "prompt" is still no prompt field, and no file either
        // when its field is not called "file".
        {"a field named in a file name", field("name=\"audio\"; filename=\"prompt\"", "abc") + "--XyZ--", kType},
        {"a part without a blank line", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"",
         kType},
        {"JSON", "{\"audio_data\": \"x\"}", kType},
        {"nothing", "", kType},
    };
    for (const auto &c : cases) {
        const json r = extract_transcribe_from_file_upload(c.body, c.content_type);
        EXPECT_TRUE(r["file"].is_null()) << c.what;
        EXPECT_TRUE(r["prompt"].is_null()) << c.what;
        EXPECT_TRUE(r["language"].is_null()) << c.what;
        EXPECT_TRUE(r["response_format"].is_null()) << c.what;
    }
}

TEST(FileUpload, EmptyFileAndInvalidTextInFields) {
    const std::string body = field("name=\"file\"; filename=\"empty.wav\"", "") +
                             field("name=\"prompt\"", "caf\xc3\xa9 \xff\xfe ok") + "--XyZ--\r\n";
    const json r = extract_transcribe_from_file_upload(body, kType);
    // An empty file still gives a data URL, just with nothing after the comma, so it differs from
    // a missing file.
    EXPECT_EQ(r["file"], "data:audio/wav;base64,");
    // The two-byte letter is valid UTF-8 and stays. The bytes FF and FE are dropped without a
    // replacement character, which leaves the spaces on both sides next to each other.
    EXPECT_EQ(r["prompt"], "caf\xc3\xa9  ok");
}

TEST(ImageUpload, ReadsTheImagePartAndOverwrite) {
    // What a browser's FormData sends: other fields around the image, a binary image.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\r\n\r\nIHDR", 18);
    // The image bytes hold zeros and a blank line, which must not end the part early. Of the two
    // image parts the first one counts.
    const std::string body = field("name=\"type\"", "input") +
                             field("name=\"image\"; filename=\"ball.png\"", png, "Content-Type: image/png\r\n") +
                             field("name=\"image\"; filename=\"second.png\"", "later") +
                             field("name=\"overwrite\"", "true") + "--XyZ--\r\n";
    const auto r = read_image_upload(body, kType);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->filename, "ball.png");
    EXPECT_EQ(r->bytes, png);
    EXPECT_TRUE(r->overwrite);
    // The field order does not matter, and anything but "true" keeps both images.
    const auto kept = read_image_upload(field("name=\"overwrite\"", "1") + field("filename=\"x.png\"; name=\"image\"", "i") +
                                            "--XyZ--\r\n",
                                        kType);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->filename, "x.png");
    EXPECT_EQ(kept->bytes, "i");
    EXPECT_FALSE(kept->overwrite);

    struct Case {
        const char *what;
        std::string body, content_type;
    };
    // The reader needs a part whose field name, not its file name, is "image".
    const Case none[] = {
        {"no image part", field("name=\"file\"; filename=\"a.png\"", "abc") + "--XyZ--\r\n", kType},
        {"a field whose file name is image", field("name=\"img\"; filename=\"image\"", "abc") + "--XyZ--", kType},
        {"no boundary", field("name=\"image\"; filename=\"a.png\"", "abc"), "multipart/form-data"},
        {"not a form", "{\"image\": \"x\"}", kType},
    };
    for (const auto &c : none) EXPECT_FALSE(read_image_upload(c.body, c.content_type)) << c.what;
}
