// Loading the text model (and its draft model and LoRA adapter) from a load record.
#pragma once

#include "engine/records.h"

// The context holds n_slots slots (1 <= n_slots <= kMaxSlots) that generate at once.
bool load_text_model(const load_model_inputs &in, int n_slots);
