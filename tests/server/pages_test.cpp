/*
 * Calls the page and admin functions directly and checks the status, body, redirect target or JSON
 * they return. What they answer depends on process-wide state: the settings in args, the modelbusy
 * lock, the restart target and the embedded page files. Each test sets the part it needs first,
 * and those that change args or take the lock put them back, because later tests in the same
 * process share them.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/global_memory.h"
#include "server/admin.h"
#include "server/pages.h"
#include "server/server_state.h"
#include "settings/settings.h"
#include "support/test_support.h"

TEST(NoScript, RendersTheFormWithEscapedValues) {
    // Values are percent-decoded first and HTML-escaped on output: %26 becomes an ampersand, then
    // its entity. Numbers are rewritten too, so temperature=1 comes back as 1.0, and rep_pen,
    // absent from the query, shows 1.0.
    PageAnswer a = noscript_webui("prompt=%3Cb%3Ehi%3C%2Fb%3E&temperature=1&ban_eos_token=1&top_k=&status=S%26T");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<title>Ombrel NoScript Mode</title>"), std::string::npos);
    EXPECT_NE(a.body.find(">&lt;b&gt;hi&lt;/b&gt;</textarea>"), std::string::npos);
    EXPECT_NE(a.body.find("<b>S&amp;T</b>"), std::string::npos);
    EXPECT_NE(a.body.find("name=\"temperature\" value=\"1.0\""), std::string::npos);
    EXPECT_NE(a.body.find("name=\"top_k\" value=\"100\""), std::string::npos); // blank means absent
    EXPECT_NE(a.body.find("name=\"ban_eos_token\" value=\"1\" checked"), std::string::npos);
    EXPECT_NE(a.body.find("name=\"rep_pen\" value=\"1.0\""), std::string::npos);
}

TEST(NoScript, GenerateWithoutPromptRedirectsWithStatus) {
    PageAnswer a = noscript_webui("max_length=50&generate=Generate&status=old");
    EXPECT_EQ(a.status, 302);
    // The old status is replaced, the missing prompt is added empty, and generate is dropped, so
    // following the redirect does not ask for a generation again.
    EXPECT_EQ(a.location, "/noscript?max_length=50&status=Need+a+valid+prompt+and+length+to+generate.&prompt=");
}

TEST(NoScript, BusyLockSaysBusyButAResultPageKeepsItsStatus) {
    modelbusy.lock();
    struct Case {
        const char *query;
        int status;
        const char *shown;
    };
    // A finished result keeps its status even while the lock is held. Without a status, or with
    // generate in the query, the busy message is shown instead, and the page still answers 200.
    const Case cases[] = {
        {"prompt=Once+upon+a+time&status=Generation+Completed", 200, "<b>Generation Completed</b>"},
        {"prompt=Once", 200, "<b>Model is currently busy, try again later.</b>"},
        {"prompt=Once&status=Generation+Completed&generate=Generate", 200,
         "<b>Model is currently busy, try again later.</b>"},
    };
    for (const Case &c : cases) {
        PageAnswer a = noscript_webui(c.query);
        EXPECT_EQ(a.status, c.status) << c.query;
        EXPECT_NE(a.body.find(c.shown), std::string::npos) << c.query;
    }
    modelbusy.unlock();
}

TEST(NoScript, FailedSelfRequestSaysSo) {
    args.port = obxtest::free_port(); // nothing listens there
    PageAnswer a = noscript_webui("prompt=Once&generate=Generate");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location.rfind("/noscript?prompt=Once&status=Generation+Failed", 0), 0u) << a.location;
    args = Settings{};
}

TEST(Manifest, IconIsA150PixelPng) {
    json m = web_manifest();
    // Keys sorted by name would put "icons" before "name", so this holds only if the manifest
    // keeps the order it was written in.
    EXPECT_EQ(m.begin().key(), "name");
    EXPECT_EQ(m["orientation"], "portrait-primary");
    std::string src = m["icons"][0]["src"];
    ASSERT_EQ(src.rfind("data:image/png;base64,", 0), 0u);
    // 22 is the length of the data URL prefix checked above.
    auto png = base64_decode(src.substr(22));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    // Width and height are big-endian 32-bit numbers at bytes 16 and 20, so their lowest bytes are
    // 19 and 23.
    EXPECT_EQ((unsigned char)(*png)[19], 150); // width
    EXPECT_EQ((unsigned char)(*png)[23], 150); // height
    // A PNG decoder accepts it (python's zlib checks the stream and its checksum).
    obxtest::TempDir d;
    obxtest::write_file(d.file("icon.png"), *png);
    auto r = obxtest::run({"/usr/bin/python3", "-c",
                           "import zlib,struct,sys\nb=open(sys.argv[1],'rb').read()\n"
                           "i=b.index(b'IDAT')\nn=struct.unpack('>I',b[i-4:i])[0]\n"
                           "print(len(zlib.decompress(b[i+4:i+4+n])))",
                           d.file("icon.png")});
    // Each row is one filter byte plus 150 pixels of 4 bytes, 601 in all; 150 rows give 90150
    // bytes.
    EXPECT_EQ(r.out, std::to_string(150 * (150 * 4 + 1)) + "\n") << r.err;
}

TEST(Admin, ListAndReloadConditions) {
    obxtest::TempDir d;
    for (const char *f : {"b.obxs", "a.gguf", "c.obxt", "UP.GGUF", "notes.txt"}) obxtest::write_file(d.file(f), "x");
    args = Settings{};
    EXPECT_EQ(admin_list_options(true), json::array()); // admin off
    args.admin = true;
    args.admindir = d.path;
    EXPECT_EQ(admin_list_options(false), json::array());
    // The names come back sorted, without notes.txt. UP.GGUF is not listed either, although the
    // reload below accepts it.
    EXPECT_EQ(admin_list_options(true), json::parse(R"(["a.gguf", "b.obxs", "c.obxt"])"));

    // Starting from an empty target lets the check after the three refusals show that none of them
    // set it.
    global_memory->set_restart_target("");
    EXPECT_EQ(admin_reload_config(false, R"({"filename": "a.gguf"})"), json({{"success", false}}));
    EXPECT_EQ(admin_reload_config(true, R"({"filename": "../a.gguf"})"), json({{"success", false}}));
    EXPECT_EQ(admin_reload_config(true, R"({"filename": "notes.txt"})"), json({{"success", false}}));
    EXPECT_EQ(global_memory->restart_target(), "");
    EXPECT_EQ(admin_reload_config(true, R"({"filename": "UP.GGUF"})"), json({{"success", true}}));
    EXPECT_EQ(global_memory->restart_target(), "UP.GGUF");
    global_memory->set_restart_target("");
    args = Settings{};
}

TEST(Pages, FallbacksWhenFilesAreMissing) {
    embedded_qailite.reset();
    EXPECT_NE(browser_client_page(5001).body.find("?local=1&port=5001'>use this URL</a>"), std::string::npos);
    embedded_obx_sdui.reset();
    EXPECT_EQ(sdui_page().body, "Ombrel API is running, but OBX SDUI is not loaded");
    embedded_obx_docs = "<html>docs</html>";
    EXPECT_EQ(api_docs_page().body, "<html>docs</html>");
    embedded_obx_docs.reset();
}
