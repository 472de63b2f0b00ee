// The embeddings engine: a second llama.cpp model and context, separate from
// the text model, that turns one input text into one pooled, unit-length
// vector. CPU only; one job at a time (the export shell serialises).
#pragma once

#include "engine/records.h"

bool load_embeddings(const embeddings_load_model_inputs &in);
embeddings_generation_outputs run_embeddings(const embeddings_generation_inputs &in);
