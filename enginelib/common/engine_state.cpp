// The one text engine and its statistics (see engine_state.h).
#include "common/engine_state.h"

TextEngine &engine = *new TextEngine;
EngineStats stats;
