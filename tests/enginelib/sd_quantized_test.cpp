// Quantized tensors of GGUF image checkpoints: the reader keeps each type
// ggml computes with, WeightSet uploads a matrix's blocks unchanged for
// mul_mat (whole rows of it by slice) and dequantizes what must be floats,
// on a small GGUF written here with one matrix in each type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gguf.h"
#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/sd_weights.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

constexpr int kIn = 256, kOut = 6, kCols = 3; // rows of 256: whole blocks of every type, K types included

struct QuantCase {
    ggml_type type;
    double bound; // largest error of a product, relative to the largest f32 product
};
const QuantCase kCases[] = {
    {GGML_TYPE_Q8_0, 0.02}, {GGML_TYPE_Q5_0, 0.08}, {GGML_TYPE_Q5_1, 0.08}, {GGML_TYPE_Q4_0, 0.15},
    {GGML_TYPE_Q4_1, 0.15}, {GGML_TYPE_Q6_K, 0.04}, {GGML_TYPE_Q5_K, 0.08}, {GGML_TYPE_Q4_K, 0.15},
    {GGML_TYPE_Q3_K, 0.3},  {GGML_TYPE_Q2_K, 0.5},
};

std::string name_of(ggml_type t) { return std::string("w.") + ggml_type_name(t); }

// The same random matrix [kIn, kOut] as f32 ("w.f32") and in each case's
// type, and a q8_0 vector ("v.q8_0").
std::string write_quantized_gguf(const std::string &path, const std::vector<float> &w, const std::vector<float> &v) {
    gguf_context *g = gguf_init_empty();
    ggml_init_params ip = {64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    std::vector<std::vector<uint8_t>> keep;
    auto add = [&](const std::string &name, ggml_type type, const std::vector<float> &src, int64_t ne0, int64_t ne1) {
        keep.emplace_back(ggml_row_size(type, ne0) * ne1);
        if (type == GGML_TYPE_F32) memcpy(keep.back().data(), src.data(), src.size() * sizeof(float));
        else ggml_quantize_chunk(type, src.data(), keep.back().data(), 0, ne1, ne0, nullptr);
        ggml_tensor *t = ne1 > 1 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
        ggml_set_name(t, name.c_str());
        t->data = keep.back().data();
        gguf_add_tensor(g, t);
    };
    keep.reserve(32);
    add("w.f32", GGML_TYPE_F32, w, kIn, kOut);
    for (const QuantCase &c : kCases) add(name_of(c.type), c.type, w, kIn, kOut);
    add("v.q8_0", GGML_TYPE_Q8_0, v, (int64_t)v.size(), 1);
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
    return path;
}

// w [kIn, rows] times x [kIn, kCols] on the CPU backend.
std::vector<float> product(ggml_tensor *w, const std::vector<float> &x) {
    ggml_tensor *xi = nullptr;
    std::vector<float> out;
    std::string err;
    EXPECT_TRUE(run_graph(
        cpu(), 64,
        [&](ggml_context *c) {
            xi = ggml_new_tensor_2d(c, GGML_TYPE_F32, kIn, kCols);
            ggml_set_input(xi);
            return ggml_mul_mat(c, w, xi);
        },
        [&] { ggml_backend_tensor_set(xi, x.data(), 0, x.size() * sizeof(float)); }, out, err))
        << err;
    return out;
}

} // namespace

// Each type stays in its blocks on the backend, and the product with it
// matches the f32 matrix's within the type's error (measured, of the
// largest product: q8_0 0.85 %, q6_K 1.6 %, q5_0 / q5_1 / q5_K 4-5 %, q4_0
// and q4_K 6-7 %, q4_1 11 %, q3_K 16 %, q2_K 38 %); the same rows taken by
// slice give the same product's rows; reading the matrix as floats
// dequantizes it to the same error.
TEST(SdQuantized, MatricesKeepTheirBlocksAndMultiplyWithinTheTypesError) {
    Uniform rnd;
    const std::vector<float> w = uniform((size_t)kIn * kOut, rnd), v = uniform(64, rnd), x = uniform(kIn * kCols, rnd);
    obxtest::TempDir tmp;
    std::string err;
    auto ck = Checkpoint::open(write_quantized_gguf(tmp.file("q.gguf"), w, v), err);
    ASSERT_TRUE(ck) << err;

    WeightSet ws(*ck, 64);
    ggml_tensor *ref_w = ws.get("w.f32", {kIn, kOut});
    struct Got {
        const QuantCase *c;
        ggml_tensor *whole, *rows, *as_float;
    };
    std::vector<Got> got;
    for (const QuantCase &c : kCases) {
        ASSERT_EQ(ck->find(name_of(c.type))->type, c.type) << name_of(c.type);
        // A matrix, rows 2..5 of it, and the same matrix where a float is needed.
        got.push_back({&c, ws.get(name_of(c.type), {kIn, kOut}), ws.slice(name_of(c.type), {kIn, kOut}, {kIn, 4}, 2 * kIn),
                       ws.get(name_of(c.type), {kIn, kOut}, false)});
    }
    ggml_tensor *vec = ws.get("v.q8_0", {64});
    ASSERT_TRUE(ws.upload(cpu(), err)) << err;

    const std::vector<float> ref = product(ref_w, x);
    double scale = 0;
    for (float r : ref) scale = std::max(scale, (double)std::fabs(r));
    for (const Got &g : got) {
        SCOPED_TRACE(name_of(g.c->type));
        EXPECT_EQ(g.whole->type, g.c->type);
        EXPECT_EQ(g.rows->type, g.c->type);
        EXPECT_EQ(g.as_float->type, GGML_TYPE_F32);
        const std::vector<float> whole = product(g.whole, x), rows = product(g.rows, x), deq = product(g.as_float, x);
        ASSERT_EQ(whole.size(), ref.size());
        double worst = 0, worst_deq = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            worst = std::max(worst, (double)std::fabs(whole[i] - ref[i]));
            worst_deq = std::max(worst_deq, (double)std::fabs(deq[i] - ref[i]));
        }
        EXPECT_LT(worst, g.c->bound * scale);
        EXPECT_LT(worst_deq, g.c->bound * scale);
        ASSERT_EQ(rows.size(), (size_t)4 * kCols);
        for (int col = 0; col < kCols; col++)
            for (int r = 0; r < 4; r++)
                EXPECT_NEAR(rows[col * 4 + r], whole[col * kOut + 2 + r], 1e-5) << col << "," << r;
    }
    // q8_0 is far from noise: a wrong block layout would be off by the whole product.
    EXPECT_GT(scale, 5.0);

    // A quantized vector is dequantized to f32.
    EXPECT_EQ(vec->type, GGML_TYPE_F32);
    std::vector<float> back(64);
    ggml_backend_tensor_get(vec, back.data(), 0, back.size() * sizeof(float));
    for (size_t i = 0; i < v.size(); i++) EXPECT_NEAR(back[i], v[i], 0.01) << i;
}
