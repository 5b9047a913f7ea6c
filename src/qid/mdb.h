// Pieces of the database dump that both systems' files and the tests share.
#pragma once

#include <optional>
#include <string>

namespace qid {

// The text of an Access date and time (days since 1899-12-30, the time of day as the fraction's
// absolute value, rounded to the millisecond) in the round-trip form with seven fractional digits:
// "2003-05-06T13:45:00.1230000". Nothing for values outside years 100 to 9999.
std::optional<std::string> oaDateText(double days);

}  // namespace qid
