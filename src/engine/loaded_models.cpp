/*
 * Defines the process-wide model state, with its values before any load.
 */
#include "engine/loaded_models.h"

std::string friendlymodelname = "inactive";
std::string friendlysdmodelname = "inactive";
std::string fullsdmodelpath, mmprojpath, fullwhispermodelpath, ttsmodelpath;
int mmproj_media = OBX_MEDIA_IMAGES;
