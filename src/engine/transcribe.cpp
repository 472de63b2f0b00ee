// The transcription engine. Not part of this build yet: the load says so.
#include "engine/transcribe.h"

#include "common/console.h"

bool load_whisper_model(const std::string &) {
    utfprint("Transcription is not available in this build.");
    return false;
}
