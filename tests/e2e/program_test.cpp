// The real program end to end on Linux: a running copy against the local cloud, and later starts
// that hand their commands to it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/http.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

class RunningCopy : public ::testing::Test {
protected:
    void TearDown() override {
        if (first_.running()) {
            testsupport::run(OMBREL_EXE, {"--portable", "--data", root(), "--quit"});
            first_.wait(10s);
        }
    }

    std::string root() const { return dir_.path() + "/data"; }
    std::map<std::string, std::string> env() const { return {{"XDG_DATA_HOME", dir_.path() + "/home"}}; }

    void startCloud(std::vector<std::string> args = {}) {
        std::string urlFile = dir_.path() + "/url";
        args.insert(args.end(), {"--url-file", urlFile});
        cloud_ = testsupport::start(DEVCLOUD_EXE, args);
        ASSERT_TRUE(waitFor([&] { return base::fs::readFile(urlFile).value_or("").ends_with("\n"); }, 10s));
        url_ = base::fs::readFile(urlFile).value();
        url_.pop_back();
    }

    void startFirst(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--portable", "--data", root(), "--url", url_ + "/"};
        args.insert(args.end(), extra.begin(), extra.end());
        first_ = testsupport::start(OMBREL_EXE, args, env());
    }

    // Runs a later start and returns its exit status.
    int secondStart(std::vector<std::string> args) {
        args.insert(args.begin(), {"--portable", "--data", root()});
        auto r = testsupport::run(OMBREL_EXE, args, env());
        EXPECT_EQ(r.err, "") << "a forwarding start shows nothing";
        return r.status;
    }

    std::string events() {
        http::Request req;
        req.url = url_ + "/dev/events";
        req.limit = 5s;
        auto r = http::send(req);
        return r ? r->body : "";
    }
    size_t count(const std::string& line) {
        std::string all = "\n" + events();
        size_t n = 0;
        for (size_t at = all.find("\n" + line + "\n"); at != std::string::npos; at = all.find("\n" + line + "\n", at + 1))
            ++n;
        return n;
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool waitEvent(const std::string& line) { return waitFor([&] { return count(line) > 0; }); }

    testsupport::TempDir dir_;
    Child cloud_;
    Child first_;
    std::string url_;
};

}  // namespace

TEST_F(RunningCopy, LaterStartsHandTheirCommandsToIt) {
    startCloud();
    startFirst();
    ASSERT_TRUE(waitEvent("load /ui/")) << first_.err();

    // A protocol link in any letter case: the page opens the new job itself, without a reload.
    EXPECT_EQ(secondStart({"TESSARY-NEST://NEW/"}), 0);
    ASSERT_TRUE(waitEvent("openNew")) << events();
    // A plain second start only shows the window.
    EXPECT_EQ(secondStart({}), 0);
    EXPECT_EQ(secondStart({"tessary-nest://show"}), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("load /ui/"), 1u) << events();
    EXPECT_EQ(count("openNew"), 1u) << events();

    EXPECT_EQ(secondStart({"--quit"}), 0);
    EXPECT_EQ(first_.wait(10s), 0) << first_.err();
    // With nothing running, quit ends at once.
    EXPECT_EQ(secondStart({"--quit"}), 0);
}

TEST_F(RunningCopy, APageWithoutOpenNewIsSentToTheNewJobAddress) {
    startCloud({"--no-open-new"});
    startFirst();
    ASSERT_TRUE(waitEvent("load /ui/")) << first_.err();
    EXPECT_EQ(secondStart({"tessary-nest://new"}), 0);
    EXPECT_TRUE(waitEvent("load /ui/?new=1")) << events();
    EXPECT_EQ(count("openNew"), 0u);
}

TEST_F(RunningCopy, AFirstStartWithNewOpensTheNewJobAddress) {
    startCloud();
    startFirst({"tessary-nest://new"});
    EXPECT_TRUE(waitEvent("load /ui/?new=1")) << events() << first_.err();
}

// The demo page logs in with the local cloud's key, reads the account back and logs out; switches
// to English and gets the next error in English; picks an output folder through the scripted
// answers; and local.json then holds exactly that.
TEST_F(RunningCopy, AccountLanguageAndOutputFolderFromThePage) {
    std::string out = dir_.path() + "/saw-out";
    std::filesystem::create_directories(out);
    std::string scenario = dir_.path() + "/scenario.json";
    std::ofstream(scenario) << R"([
        {"name": "shellAccount"},
        {"name": "shellSaveKey", "args": ["not-the-key"]},
        {"name": "shellSaveKey", "args": ["demo-key-0001"]},
        {"name": "shellAccount"},
        {"name": "shellLogout"},
        {"name": "shellAccount"},
        {"name": "shellSetLang", "args": ["EN"]},
        {"name": "shellSetLang", "args": ["en"]},
        {"name": "shellSaveKey", "args": ["not-the-key"]},
        {"name": "shellOutputDir", "args": ["Saw 1", false]},
        {"name": "shellOutputDirs"}
    ])";
    startCloud({"--scenario", scenario});
    std::vector<std::string> args = {"--portable", "--data", root(), "--url", url_, "--exports-url", url_};
    auto e = env();
    e["LANGUAGE"] = "zh_CN";
    e["OMBREL_TEST_PICKS"] = out;
    first_ = testsupport::start(OMBREL_EXE, args, e);
    ASSERT_TRUE(waitEvent("scenario done")) << events() << first_.err();

    std::string expected = "result shellAccount null\n"
                           "error shellSaveKey 云导出不认这个 key（HTTP 401）\n"
                           "result shellSaveKey {\"level\":\"pro\",\"name\":\"Demo Workshop\"}\n"
                           "result shellAccount {\"key\":\"demo-key-0001\",\"level\":\"pro\",\"name\":\"Demo Workshop\"}\n"
                           "result shellLogout null\n"
                           "result shellAccount null\n"
                           "error shellSetLang unknown language \"EN\" (zh-CN / en)\n"
                           "result shellSetLang null\n"
                           "error shellSaveKey The cloud export service rejected this key (HTTP 401)\n"
                           "result shellOutputDir \"" + out + "\"\n"
                           "result shellOutputDirs {\"Saw 1\":\"" + out + "\"}\n"
                           "scenario done\n";
    std::string all = events();
    EXPECT_NE(all.find(expected), std::string::npos) << all;
    EXPECT_FALSE(std::filesystem::exists(root() + "/account.json"));
    EXPECT_EQ(base::fs::readFile(root() + "/nesting/local.json").value_or(""),
              "{\n"
              "  \"output_dirs\": {\n"
              "    \"Saw 1\": \"" + out + "\"\n"
              "  },\n"
              "  \"drawings_dir\": \"\",\n"
              "  \"last_drawings_dir\": \"\",\n"
              "  \"qid_dir\": \"\",\n"
              "  \"qid_local\": false,\n"
              "  \"lang\": \"en\",\n"
              "  \"printers\": {}\n"
              "}");
}
