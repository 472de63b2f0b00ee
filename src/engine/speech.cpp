// The speech synthesis engine. Not part of this build yet: the load says so.
#include "engine/speech.h"

#include "common/console.h"

bool load_tts_model(const std::string &, const std::string &) {
    utfprint("Speech synthesis is not available in this build.");
    return false;
}
