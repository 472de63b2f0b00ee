// The diffusion samplers and classifier-free guidance (see diffusion_samplers.h). Each sampler
// integrates the probability-flow ODE dx/dsigma = (x - D(x, sigma)) / sigma
// (the ancestral and LCM ones re-inject fresh noise) from sigmas[0] to the
// last level, usually 0.
#include "image/diffusion_samplers.h"

#include <cmath>
#include <utility>

SampleMethod sample_method_from_name(const std::string &lower) {
    static const std::pair<const char *, SampleMethod> names[] = {
        {"euler", SampleMethod::euler},        {"k_euler", SampleMethod::euler},
        {"euler a", SampleMethod::euler_a},    {"k_euler_a", SampleMethod::euler_a},
        {"k_euler_ancestral", SampleMethod::euler_a},
        {"heun", SampleMethod::heun},          {"k_heun", SampleMethod::heun},
        {"dpm2", SampleMethod::dpm2},          {"k_dpm_2", SampleMethod::dpm2},
        {"dpm++ 2m", SampleMethod::dpmpp_2m},  {"k_dpmpp_2m", SampleMethod::dpmpp_2m},
        {"lcm", SampleMethod::lcm},            {"k_lcm", SampleMethod::lcm},
    };
    for (const auto &n : names)
        if (lower == n.first) return n.second;
    return SampleMethod::euler_a;
}

Denoiser model_denoiser(const NoiseSchedule &s, Prediction p, GuidedFn model) {
    return [s, p, model = std::move(model)](const std::vector<float> &x, float sigma, std::vector<float> &denoised) {
        const Scalings sc = denoiser_scalings(p, sigma);
        std::vector<float> x_in(x.size()), out;
        for (size_t i = 0; i < x.size(); i++) x_in[i] = x[i] * sc.c_in;
        if (!model(x_in, s.t_of_sigma(sigma), out) || out.size() != x.size()) return false;
        denoised.resize(x.size());
        for (size_t i = 0; i < x.size(); i++) denoised[i] = x[i] * sc.c_skip + out[i] * sc.c_out;
        return true;
    };
}

Denoiser guided_denoiser(const NoiseSchedule &s, Prediction p, float cfg_scale, ModelFn model) {
    return model_denoiser(s, p, [cfg_scale, model = std::move(model)](const std::vector<float> &x_in, float t,
                                                                      std::vector<float> &out) {
        std::vector<float> uncond;
        if (!model(x_in, t, 0, out) || out.size() != x_in.size()) return false;
        if (cfg_scale != 1.0f) {
            if (!model(x_in, t, 1, uncond) || uncond.size() != x_in.size()) return false;
            for (size_t i = 0; i < out.size(); i++) out[i] = uncond[i] + cfg_scale * (out[i] - uncond[i]);
        }
        return true;
    });
}

namespace {

using Vec = std::vector<float>;

// The ODE's slope at (x, sigma) from the denoised estimate.
void slope(const Vec &x, const Vec &den, float sigma, Vec &d) {
    d.resize(x.size());
    for (size_t i = 0; i < x.size(); i++) d[i] = (x[i] - den[i]) / sigma;
}

// The samplers' shared state: the denoiser, its scratch vectors and the noise.
struct Run {
    const Denoiser &denoise;
    NoiseStream noise;
    bool flow;
    Vec den, d, x2, den2, d2, eps;

    // The denoiser, its estimate of the latents' own size.
    bool eval(const Vec &x, float s, Vec &out) { return denoise(x, s, out) && out.size() == x.size(); }

    bool euler(Vec &x, float s, float s_next) {
        if (!eval(x, s, den)) return false;
        slope(x, den, s, d);
        for (size_t i = 0; i < x.size(); i++) x[i] += d[i] * (s_next - s);
        return true;
    }

    // Ancestral Euler with eta 1: step deterministically down to sigma_down,
    // then add fresh noise of size sigma_up, sigma_down^2 + sigma_up^2 = s_next^2.
    bool euler_a(Vec &x, float s, float s_next) {
        if (flow) return euler_a_flow(x, s, s_next);
        if (!eval(x, s, den)) return false;
        slope(x, den, s, d);
        const double up = std::min(double(s_next), std::sqrt(double(s_next) * s_next *
                                                             (double(s) * s - double(s_next) * s_next) / (double(s) * s)));
        const double down = std::sqrt(std::max(0.0, double(s_next) * s_next - up * up));
        for (size_t i = 0; i < x.size(); i++) x[i] += d[i] * float(down - s);
        if (s_next > 0) add_noise(x, float(up));
        return true;
    }

    // The same split in the variance-exploding coordinates of a flow model's
    // latents, y = x / (1 - sigma) at level e = sigma / (1 - sigma): the
    // deterministic part is a flow Euler step to the level of e_down, then
    // y gains noise of size e_up. From sigma 1 (e infinite) all of the next
    // level's noise is fresh: e_up = e_next, e_down = 0.
    bool euler_a_flow(Vec &x, float s, float s_next) {
        if (!eval(x, s, den)) return false;
        const double e_next = double(s_next) / (1.0 - s_next);
        double up = e_next;
        if (s < 1.0f) {
            const double e = double(s) / (1.0 - s);
            up = std::min(e_next, std::sqrt(e_next * e_next * (e * e - e_next * e_next) / (e * e)));
        }
        const double down = std::sqrt(std::max(0.0, e_next * e_next - up * up));
        const float s_down = float(down / (1.0 + down));
        // x at s_down: x0 + s_down (x - x0) / s, exact while x0 holds.
        for (size_t i = 0; i < x.size(); i++) x[i] = den[i] + s_down * (x[i] - den[i]) / s;
        if (s_next <= 0) return true;
        eps.resize(x.size());
        noise.fill(eps);
        const float keep = float((1.0 - s_next) / (1.0 - s_down)), fresh = float((1.0 - s_next) * up);
        for (size_t i = 0; i < x.size(); i++) x[i] = keep * x[i] + fresh * eps[i];
        return true;
    }

    // Heun: the trapezoidal correction with the slope at the Euler end point,
    // plain Euler on a last step to 0 (where the slope is undefined).
    bool heun(Vec &x, float s, float s_next) {
        if (s_next == 0) return euler(x, s, s_next);
        if (!eval(x, s, den)) return false;
        slope(x, den, s, d);
        const float dt = s_next - s;
        x2.resize(x.size());
        for (size_t i = 0; i < x.size(); i++) x2[i] = x[i] + d[i] * dt;
        if (!eval(x2, s_next, den2)) return false;
        slope(x2, den2, s_next, d2);
        for (size_t i = 0; i < x.size(); i++) x[i] += (d[i] + d2[i]) * 0.5f * dt;
        return true;
    }

    // DPM2: the slope at the midpoint in log-sigma carries the whole step.
    bool dpm2(Vec &x, float s, float s_next) {
        if (s_next == 0) return euler(x, s, s_next);
        if (!eval(x, s, den)) return false;
        slope(x, den, s, d);
        const float mid = float(std::exp(0.5 * (std::log(double(s)) + std::log(double(s_next)))));
        x2.resize(x.size());
        for (size_t i = 0; i < x.size(); i++) x2[i] = x[i] + d[i] * (mid - s);
        if (!eval(x2, mid, den2)) return false;
        slope(x2, den2, mid, d2);
        for (size_t i = 0; i < x.size(); i++) x[i] += d2[i] * (s_next - s);
        return true;
    }

    // DPM-Solver++(2M): exact integration of the linear part in lambda =
    // -log(sigma), the denoised estimate extrapolated linearly from this step
    // and the previous one (first order on the first step and onto 0).
    bool dpmpp_2m(Vec &x, float s, float s_next, float s_prev, bool have_prev) {
        if (have_prev) std::swap(den, den2); // den2: the previous estimate
        if (!eval(x, s, den)) return false;
        if (s_next == 0) {
            x = den;
            return true;
        }
        if (flow) return dpmpp_2m_flow(x, s, s_next, s_prev, have_prev);
        const double h = std::log(double(s)) - std::log(double(s_next));
        const float ratio = float(double(s_next) / s), k = float(-std::expm1(-h));
        if (!have_prev) {
            for (size_t i = 0; i < x.size(); i++) x[i] = ratio * x[i] + k * den[i];
            return true;
        }
        const double r = (std::log(double(s_prev)) - std::log(double(s))) / h;
        const float a = float(1.0 + 1.0 / (2.0 * r)), b = float(1.0 / (2.0 * r));
        for (size_t i = 0; i < x.size(); i++) x[i] = ratio * x[i] + k * (a * den[i] - b * den2[i]);
        return true;
    }

    // The same with alpha = 1 - sigma: lambda = log(alpha / sigma), and
    // x' = (s' / s) x + alpha' (1 - e^-h) x0. From sigma 1 (lambda -inf)
    // e^-h is 0; a previous level at sigma 1 gives no second order.
    bool dpmpp_2m_flow(Vec &x, float s, float s_next, float s_prev, bool have_prev) {
        auto lambda = [](double sg) { return std::log((1.0 - sg) / sg); };
        const double a_next = 1.0 - s_next, ratio = double(s_next) / s;
        const double k = s >= 1.0f ? a_next : a_next * -std::expm1(-(lambda(s_next) - lambda(s)));
        if (!have_prev || s_prev >= 1.0f || s >= 1.0f) {
            for (size_t i = 0; i < x.size(); i++) x[i] = float(ratio * x[i] + k * den[i]);
            return true;
        }
        const double h = lambda(s_next) - lambda(s), r = (lambda(s) - lambda(s_prev)) / h;
        const double a = 1.0 + 1.0 / (2.0 * r), b = 1.0 / (2.0 * r);
        for (size_t i = 0; i < x.size(); i++) x[i] = float(ratio * x[i] + k * (a * den[i] - b * den2[i]));
        return true;
    }

    // LCM: jump to the denoised estimate, then noise it afresh to s_next
    // (a flow model's latents shrink by 1 - s_next as the noise grows).
    bool lcm(Vec &x, float s, float s_next) {
        if (!eval(x, s, den)) return false;
        x = den;
        if (s_next > 0) {
            if (flow)
                for (float &v : x) v *= 1.0f - s_next;
            add_noise(x, s_next);
        }
        return true;
    }

    void add_noise(Vec &x, float scale) {
        eps.resize(x.size());
        noise.fill(eps);
        for (size_t i = 0; i < x.size(); i++) x[i] += eps[i] * scale;
    }
};

} // namespace

bool sample(SampleMethod m, const Denoiser &d, std::vector<float> &x, const std::vector<float> &sigmas,
            uint64_t seed, const std::function<bool(int, int)> &progress, bool flow) {
    Run run{d, NoiseStream(seed, kSamplerNoiseStream), flow, {}, {}, {}, {}, {}, {}};
    const int steps = int(sigmas.size()) - 1;
    for (int i = 0; i < steps; i++) {
        const float s = sigmas[i], s_next = sigmas[i + 1];
        bool ok = true;
        // At noise level 0 the latents are already clean: nothing to do.
        if (s > 0) {
            // DPM++ 2M extrapolates from the previous level only when it lies above.
            const bool have_prev = i > 0 && sigmas[i - 1] > s;
            switch (m) {
            case SampleMethod::euler: ok = run.euler(x, s, s_next); break;
            case SampleMethod::euler_a: ok = run.euler_a(x, s, s_next); break;
            case SampleMethod::heun: ok = run.heun(x, s, s_next); break;
            case SampleMethod::dpm2: ok = run.dpm2(x, s, s_next); break;
            case SampleMethod::dpmpp_2m: ok = run.dpmpp_2m(x, s, s_next, have_prev ? sigmas[i - 1] : 0, have_prev); break;
            case SampleMethod::lcm: ok = run.lcm(x, s, s_next); break;
            }
        }
        if (!ok) return false;
        if (progress && !progress(i + 1, steps)) return false;
    }
    return true;
}
