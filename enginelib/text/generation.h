// One blocking text generation in one slot of the loaded model.
#pragma once

#include "engine/records.h"

// Generates in slot `slot` (0 <= slot < the loaded slot count; the caller
// makes sure no other generation runs in it).
generation_outputs run_generation(int slot, const generation_inputs &in);
