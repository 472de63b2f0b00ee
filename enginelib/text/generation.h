// One blocking text generation over the loaded model.
#pragma once

#include "engine/records.h"

generation_outputs run_generation(const generation_inputs &in);
