// The multipart form reader of the transcription routes: an uploaded audio
// file and the "prompt", "language" and "response_format" fields of a
// multipart/form-data body.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

// {"file": "data:audio/wav;base64,..." or null, "prompt": text or null,
// "language": text or null, "response_format": text or null}.
// `content_type` is the request's Content-Type header ("" when absent); it
// names the boundary. Never throws: a body it cannot read gives what was
// found before the fault, and a console line.
json extract_transcribe_from_file_upload(std::string_view body, const std::string &content_type);
