// Display names and paths of the models loaded in this process. Written by the
// launch sequence before the server starts; read-only afterwards.
#pragma once

#include <string>

extern std::string friendlymodelname;           // "inactive" until a text model loads
extern std::string friendlysdmodelname;         // "inactive" until an image model loads
extern std::string fullsdmodelpath, mmprojpath, fullwhispermodelpath, ttsmodelpath;

// Whether an image model is loaded (it has both a name and a path).
inline bool image_model_loaded() { return friendlysdmodelname != "inactive" && !fullsdmodelpath.empty(); }
