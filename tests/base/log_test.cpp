#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/fs.h"

TEST(Log, LineAndFileNameForms) {
    base::LocalTime t{2026, 3, 4, 5, 6, 7};
    EXPECT_EQ(base::logLine(t, "收命令的端口开不了"), "2026/03/04 05:06:07 收命令的端口开不了\n");
    EXPECT_EQ(base::logFileName(t), "shell-20260304.log");
}

// logTo creates <root>/nesting/logs and appends whole lines to the day's file.
TEST(Log, LogToAppendsToTheDaysFile) {
    auto root = std::filesystem::temp_directory_path() / ("ombrel-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(root);
    base::logTo(base::fs::utf8(root / "data" / "nesting" / "logs"));
    base::logf("first %d", 1);
    base::logf("second %s", "行");
    auto file = root / "data" / "nesting" / "logs" / base::logFileName(base::localNow());
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << base::fs::utf8(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first 1\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second 行\n)");
    EXPECT_TRUE(std::regex_match(ss.str(), form)) << ss.str();
}
