// The media engine table as the server reads it: which engine a job path
// reaches and with which password mark, the engines' immediate routes among
// the others, and which settings make the queue count media engines.
#include <gtest/gtest.h>

#include "server/media_engines.h"
#include "server/routes.h"
#include "settings/settings.h"

namespace {

TEST(MediaEngines, JobPathsReachTheirEngineWithTheirPasswordMark) {
    struct Case {
        const char *path;
        const char *engine; // nullptr: a text route; "" no generation route at all
        bool password;
    };
    const Case cases[] = {
        {"/prompt", "image", false},
        {"/sdapi/v1/txt2img", "image", false},
        {"/x/sdapi/v1/img2img", "image", false},
        {"/prompt/x", "", false},
        {"/api/extra/transcribe", "transcription", true},
        {"/v1/audio/transcriptions", "transcription", true},
        {"/api/extra/tts", "speech", true},
        {"/v1/audio/speech", "speech", true},
        {"/tts_to_audio", "speech", false},
        {"/api/extra/embeddings", "embeddings", true},
        {"/v1/embeddings", "embeddings", true},
        {"/api/embed", "embeddings", true},
        {"/api/embeddings", "embeddings", true},
        {"/api/generate", nullptr, true},
        {"/sdapi/v1/interrogate", nullptr, false},
    };
    for (const Case &c : cases) {
        GenerationRoute g = classify_generation_route(c.path);
        if (c.engine && !*c.engine) {
            EXPECT_EQ(g.kind, JobKind::none) << c.path;
            continue;
        }
        EXPECT_EQ(g.needs_password, c.password) << c.path;
        if (!c.engine) {
            EXPECT_EQ(g.kind, JobKind::text) << c.path;
            EXPECT_EQ(g.engine, nullptr) << c.path;
            continue;
        }
        EXPECT_EQ(g.kind, JobKind::media) << c.path;
        ASSERT_NE(g.engine, nullptr) << c.path;
        EXPECT_STREQ(g.engine->name, c.engine) << c.path;
    }
}

TEST(MediaEngines, ImmediateRoutesSitAmongTheOthers) {
    // Every GET and POST route of a row is reachable, with its guard.
    for (const MediaEngine &e : media_engines()) {
        for (const Route &r : e.get_routes) {
            const std::string path = r.tests.front().kind == Match::starts ? std::string(r.tests.front().text) + "x"
                                                                            : r.tests.front().text;
            RouteHit hit = match_get_route(path);
            EXPECT_EQ(hit.serve, r.serve) << e.name << " " << path;
            EXPECT_EQ(hit.guard, r.guard) << e.name << " " << path;
        }
        for (const Route &r : e.post_routes) EXPECT_EQ(match_post_route(r.tests.front().text).serve, r.serve);
    }
    // The routes on either side of the media engines' place keep theirs.
    EXPECT_NE(match_get_route("/v1/models").serve, nullptr);
    EXPECT_NE(match_get_route("/api/tags").serve, nullptr);
    EXPECT_EQ(match_post_route("/api/show").guard, Guard::password);
    EXPECT_EQ(match_post_route("/api/admin/reload_config").guard, Guard::admin);
    EXPECT_EQ(match_get_route("/view-source").serve, nullptr);
}

TEST(MediaEngines, AnyConfiguredModelCountsForTheQueue) {
    Settings s;
    EXPECT_FALSE(media_configured(s));
    for (const MediaEngine &e : media_engines()) {
        Settings one;
        one.*e.model = "m.gguf";
        EXPECT_TRUE(media_configured(one)) << e.name;
    }
    s.model_param = "text.gguf";
    s.mmproj = "proj.gguf";
    EXPECT_FALSE(media_configured(s));
}

} // namespace
