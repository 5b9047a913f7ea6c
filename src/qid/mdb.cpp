#include "qid/mdb.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qid {

std::optional<std::string> oaDateText(double days) {
    // The range that Access and the database provider accept: 0100-01-01 to 9999-12-31 23:59:59.999.
    if (!(days > -657435.0 - 1e-9 && days < 2958466.0)) return std::nullopt;
    constexpr int64_t dayMs = 86'400'000;
    auto ms = static_cast<int64_t>(days * double(dayMs) + (days >= 0 ? 0.5 : -0.5));
    // Before the epoch the fraction still counts forward from the day's midnight.
    if (ms < 0) ms -= (ms % dayMs) * 2;
    using namespace std::chrono;
    auto t = sys_days(year(1899) / December / 30) + milliseconds(ms);
    auto day = floor<std::chrono::days>(t);
    year_month_day ymd(day);
    hh_mm_ss<milliseconds> tod(t - day);
    if (int(ymd.year()) > 9999) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d0000", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()),
                  int(tod.subseconds().count()));
    return std::string(buf);
}

}  // namespace qid
