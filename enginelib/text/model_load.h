// Loading the text model (and its draft model and LoRA adapter) from a load record.
#pragma once

#include "engine/records.h"

bool load_text_model(const load_model_inputs &in);
