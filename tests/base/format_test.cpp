#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using base::format;

TEST(Format, Placeholders) {
    base::Error err("disk full");
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {format("%s and %s", "text", err), "text and disk full"},
        {format("%d|%d|%d", 42, -7, uint64_t(18446744073709551615ULL)), "42|-7|18446744073709551615"},
        {format("%v|%v|%v|%v", "t", 12, err, true), "t|12|disk full|true"},
        {format("%v %v %v %v", 30min, 2min, 1500ms, 0s), "30m0s 2m0s 1.5s 0s"},
        {format("%v %v %v", 1h + 2min + 3500ms, 250ms, 1500ns), "1h2m3.5s 250ms 1.5\u00b5s"},
        {format("%w", err), "disk full"},
        {format("%q", "say \"hi\"\\ now\n\t\x01"), R"("say \"hi\"\\ now\n\t\x01")"},
        {format("%q", "洛梵 \u2028 \xff"), "\"洛梵 \\u2028 \\xff\""},
        {format("%.3s|%.2s", "abcdef", "洛梵洛"), "abc|洛梵"},
        {format("%g|%g|%g|%g|%g", 210.0, 215.9, 0.5, 1e6, 1e-5), "210|215.9|0.5|1e+06|1e-05"},
        {format("%v|%v", 123456.0, 0.1 + 0.2), "123456|0.30000000000000004"},
        {format("%.1f|%.1f|%.1f", 1.25, 99.96, -0.04), "1.2|100.0|-0.0"},
        {format("0x%X|0x%08x|%#x|%x", 0xBEEFu, 0x80004005u, 255, -1), "0xBEEF|0x80004005|0xff|-1"},
        {format("0x%08x", 5), "0x00000005"},
        {format("100%% of %d", 3), "100% of 3"},
        {format("%5s|%-5s|%05d", "ab", "ab", 42), "   ab|ab   |00042"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, WrongCallsShowInTheOutput) {
    EXPECT_EQ(format("%s and %d", "a"), "a and %!d(MISSING)");
    EXPECT_EQ(format("plain", 5), "plain%!(EXTRA int=5)");
    EXPECT_EQ(format("%g|%g|%g", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()),
              "+Inf|-Inf|NaN");
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
    const base::Error cancelled("cancelled");
    base::Error outer = base::errorf("step %s: %w", "upload", cancelled);
    EXPECT_EQ(outer.message(), "step upload: cancelled");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_TRUE(outer.is(cancelled));
    base::Error twice = base::errorf("again: %w", outer);
    EXPECT_TRUE(twice.is(cancelled));
    EXPECT_TRUE(twice.is(outer));
    // %v and %s print the message but do not wrap.
    EXPECT_FALSE(base::errorf("%v", cancelled).is(cancelled));
    EXPECT_FALSE(base::Error("cancelled").is(cancelled));
}
