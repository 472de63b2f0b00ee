// Binds the engine library the way the program does (dlopen + dlsym) and
// loads the tiny model, once per test process and per load setting.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/library.h"
#include "engine/records.h"

// Every function of the library, plus the ones it exports for its own tests.
struct BoundEngine : EngineFunctions {
#define OBX_ENGINE_POINTER(ret, name, params) ret(*name) params = nullptr;
    OBX_ENGINE_TEST_FUNCTIONS(OBX_ENGINE_POINTER)
#undef OBX_ENGINE_POINTER
};

// The bound library (loaded once per process); fails the test when missing.
const BoundEngine &engine_lib();

// The tiny model file (written once per test process).
std::string tiny_model_file();

// A load record for the tiny model with the given context size.
load_model_inputs tiny_load(int ctx = 1024);

// Loads with `in` in `slots` generation slots unless the last load used the
// same context size, switches and slot count. The slot count asked of the
// library is back at 1 afterwards, for the tests that load by hand.
void ensure_loaded(const load_model_inputs &in, int slots = 1);

// Forgets which load is in force (after a test loads by hand).
void forget_load();

// A request with neutral sampling (greedy), max_length tokens, EOS banned so
// that the length is predictable.
generation_inputs greedy_request(const char *prompt, int max_length);

std::string pieces_joined(const BoundEngine &e);

class EngineTest : public ::testing::Test {
  protected:
    const BoundEngine *e = nullptr;
    void SetUp() override {
        e = &engine_lib();
        ensure_loaded(tiny_load());
    }
};
