// Display names and paths of the models loaded in this process. Written by the
// launch sequence before the server starts; read-only afterwards.
#pragma once

#include <string>

#include "engine/records.h"

extern std::string friendlymodelname;           // "inactive" until a text model loads
extern std::string friendlysdmodelname;         // "inactive" until an image model loads
extern std::string fullsdmodelpath, mmprojpath, fullwhispermodelpath, ttsmodelpath;

// What the loaded projector takes (OBX_MEDIA_* bits), as the library said
// after the text model load; a library that cannot say serves images only.
extern int mmproj_media;
inline bool projector_takes_images() { return !mmprojpath.empty() && (mmproj_media & OBX_MEDIA_IMAGES); }
inline bool projector_takes_audio() { return !mmprojpath.empty() && (mmproj_media & OBX_MEDIA_AUDIO); }

// Whether an image model is loaded (it has both a name and a path).
inline bool image_model_loaded() { return friendlysdmodelname != "inactive" && !fullsdmodelpath.empty(); }
