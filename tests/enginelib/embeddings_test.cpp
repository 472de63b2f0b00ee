// The embeddings engine through the C interface, on the tiny model (written
// with a 256-token context) loaded as an embeddings model beside the text model.
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "support/test_support.h"

namespace {

// One result copied out of the library's record. `vec` is filled only when status is 1; otherwise
// `data` holds whatever text came with the failure.
struct Embedding {
    int status = 0;
    int count = 0;
    std::string data;
    std::vector<double> vec;
};

class Embeddings : public ::testing::Test {
  protected:
    // Runs once before the suite's tests. The directory and path are static so that the path
    // handed to the library lasts as long as the process. If the tool fails, the ASSERT returns
    // early and `loaded` stays false, which each test checks first.
    static void SetUpTestSuite() {
        const BoundEngine &e = engine_lib();
        static obxtest::TempDir dir;
        static const std::string path = dir.file("tiny-256.gguf");
        auto r = obxtest::run({obxtest::bin_dir() + "/obx-tinymodel", path, "--ctx", "256"}, "", 60);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        embeddings_load_model_inputs in{};
        in.threads = 1;
        in.model_filename = path.c_str();
        in.executable_path = "";
        in.vulkan_info = "";
        in.quiet = true;
        loaded = e.embeddings_load_model(in);
    }
    // Copies the text into a string, with null becoming empty, and parses it as a JSON array only
    // on success, since a refusal carries a message instead.
    static Embedding embed(const std::string &text, bool truncate = true) {
        embeddings_generation_inputs in{text.c_str(), truncate};
        embeddings_generation_outputs out = engine_lib().embeddings_generate(in);
        Embedding r;
        r.status = out.status;
        r.count = out.count;
        r.data = out.data ? out.data : "";
        if (r.status == 1) r.vec = nlohmann::json::parse(r.data).get<std::vector<double>>();
        return r;
    }
    static bool loaded;
};
bool Embeddings::loaded = false;

// Euclidean length, which is 1 for a normalised vector.
double norm(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

} // namespace

TEST_F(Embeddings, UnitVectorsThatTellInputsApart) {
    ASSERT_TRUE(loaded);
    Embedding a = embed("the cat was in the house");
    Embedding b = embed("once upon a time there was a river");
    Embedding a2 = embed("the cat was in the house");
    ASSERT_EQ(a.status, 1) << a.data;
    ASSERT_EQ(b.status, 1) << b.data;
    EXPECT_EQ(a.vec.size(), 64u); // the tiny model's width
    EXPECT_NEAR(norm(a.vec), 1.0, 1e-5);
    EXPECT_NEAR(norm(b.vec), 1.0, 1e-5);
    EXPECT_NE(a.vec, b.vec);
    // Exact equality is intended: the same input must give the same numbers, even with another
    // input embedded in between.
    EXPECT_EQ(a.vec, a2.vec);
    // BOS plus the words' tokens.
    EXPECT_GT(a.count, 5);
    // The bounds are loose because a word may take more than one token.
    EXPECT_LT(a.count, 20);
}

TEST_F(Embeddings, LongInputIsCutOrRefused) {
    ASSERT_TRUE(loaded);
    std::string longtext;
    // At least one token per repeat makes 300 or more, well over the 256 that fit.
    for (int i = 0; i < 300; i++) longtext += " the";
    Embedding cut = embed(longtext, true);
    ASSERT_EQ(cut.status, 1) << cut.data;
    EXPECT_EQ(cut.count, 256); // the model's context
    EXPECT_NEAR(norm(cut.vec), 1.0, 1e-5);

    // Without truncation the same text must fail with status 0 and a message that names the limit,
    // rather than return a vector of its first part.
    Embedding refused = embed(longtext, false);
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.data.find("more than the context of 256"), std::string::npos) << refused.data;

    // The engine goes on normally afterwards.
    EXPECT_EQ(embed("hello world").status, 1);
}
