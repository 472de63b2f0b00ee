#include "engine/loaded_models.h"

std::string friendlymodelname = "inactive";
std::string friendlysdmodelname = "inactive";
std::string fullsdmodelpath, mmprojpath, fullwhispermodelpath, ttsmodelpath;
