// Model downloads with the real aria2c, curl and wget against files served on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/download.h"
#include "services/fake_http.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::string model_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7919) % 26);
    return s;
}

// Serves "/models/<name>" with the content; "/short/..." cuts the transfer,
// "/tiny/..." answers a small error page with status 200, "/missing/..." 404.
struct ModelHost {
    std::string content = model_bytes(300000);
    fake::Server server{[this](const fake::Request &r) {
        fake::Reply rep;
        rep.content_type = "application/octet-stream";
        if (r.path.rfind("/models/", 0) == 0) rep.body = content;
        else if (r.path.rfind("/short/", 0) == 0) {
            rep.body = content.substr(0, 100000);
            rep.declared = (long long)content.size();
        } else if (r.path.rfind("/tiny/", 0) == 0) rep.body = "oops";
        else rep.status = 404;
        return rep;
    }};
};

struct InTempDir {
    obxtest::TempDir dir;
    fake::ScopedCwd cwd{dir.path};
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

TEST(Download, FileNameRules) {
    struct Case {
        const char *url, *name;
    } cases[] = {
        {"https://host/dir/model.gguf", "model.gguf"},
        {"https://host/dir/model.gguf?download=true#frag", "model.gguf"},
        {"https://host/a/b.gguf#part?x=1", "b.gguf"},
        {"https://host/dir/", ""},
        {"https://host/..", ""},
        {"https://host/.", ""},
        {"https://host/a\\..\\b.gguf", ""},
        {"https://host/bad\tname.gguf", ""},
    };
    for (auto &c : cases) EXPECT_EQ(download_file_name(c.url), c.name) << c.url;
}

// Values that are no downloadable address come back as none and nothing is fetched or touched.
TEST(Download, OnlyAddressesOfPermittedTypesAreFetched) {
    ModelHost host;
    InTempDir tmp;
    obxtest::write_file("local.gguf", "x");
    for (std::string v : {std::string(""), std::string("local.gguf"), host.server.url("/models/m.GGUF"),
                          host.server.url("/models/m.txt"), "ftp://" + host.server.host_port() + "/models/m.gguf",
                          " " + host.server.url("/models/m.gguf")})
        EXPECT_FALSE(download_model_from_url(v, {".gguf"}, 64)) << v;
    EXPECT_TRUE(host.server.requests().empty());
    EXPECT_EQ(obxtest::read_file("local.gguf"), "x");
}

// Each downloader alone on the search path fetches the file under the name the
// address gives ("?download=true" dropped), and a second call reuses it.
TEST(Download, EachDownloaderFetchesAndTheFileIsReused) {
    ModelHost host;
    for (std::string tool : {"aria2c", "curl", "wget"}) {
        SCOPED_TRACE(tool);
        InTempDir tmp;
        fake::ToolDir tools({tool});
        fake::ScopedEnv path("PATH", tools.path);
        std::string url = host.server.url("/models/" + tool + "-model.gguf?download=true");
        size_t before = host.server.requests().size();
        auto got = download_model_from_url(url, {".gguf"}, 500);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, tool + "-model.gguf");
        EXPECT_EQ(obxtest::read_file(*got), host.content);
        EXPECT_EQ(tmp.files(), std::vector<std::string>{*got}); // no partial or control file left
        EXPECT_GT(host.server.requests().size(), before);

        size_t after = host.server.requests().size();
        testing::internal::CaptureStdout();
        EXPECT_EQ(download_model_from_url(url, {".gguf"}, 500), *got);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(*got + " already exists, using existing file."), std::string::npos);
        EXPECT_EQ(host.server.requests().size(), after);
    }
}

// A cut transfer, an error status and a too-small answer leave nothing under
// the final name, try every downloader and end with the closing message.
TEST(Download, FailuresLeaveNoFileBehind) {
    ModelHost host;
    fake::ToolDir tools({"curl", "wget"});
    fake::ScopedEnv path("PATH", tools.path);
    struct Case {
        std::string path;
        bool wget_too; // wget retries a cut transfer for a long time: only curl is asked there
    } cases[] = {{"/short/cut.gguf", false}, {"/missing/gone.gguf", true}, {"/tiny/small.gguf", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        InTempDir tmp;
        fake::ToolDir only_curl({"curl"});
        fake::ScopedEnv narrow("PATH", c.wget_too ? tools.path : only_curl.path);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(download_model_from_url(host.server.url(c.path), {".gguf"}, 500));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(tmp.files().empty());
        EXPECT_NE(out.find("curl failed: "), std::string::npos) << out;
        if (c.wget_too) {
            EXPECT_NE(out.find("wget failed: "), std::string::npos) << out;
        }
        EXPECT_NE(out.find("Could not find suitable download software, or all download methods failed. Please "
                           "install aria2, curl, or wget."),
                  std::string::npos);
    }
}

TEST(Download, NoDownloaderInstalled) {
    ModelHost host;
    InTempDir tmp;
    fake::ToolDir none({});
    fake::ScopedEnv path("PATH", none.path);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(download_model_from_url(host.server.url("/models/m.gguf"), {".gguf"}, 64));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not find suitable download software"), std::string::npos);
    EXPECT_TRUE(host.server.requests().empty());
}
