// The real program end to end on Linux: a running copy against the local cloud, and later starts
// that hand their commands to it.
#include <gtest/gtest.h>

#include <chrono>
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
