// The drawing service's refusals as messages: an answer with a failing status, or the reason of
// a failed job, turned into the text the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qid {

// The error of a failing answer of the service: a `detail` string is the message itself; the
// object form gives its message, a line per unit and a line per further failed item; anything
// else is lib_http with the status.
base::Error libError(int64_t status, std::string_view body);

// The plain text form of a JSON value in messages: a string without quotes, a number in its
// shortest form (3, 2.5), true, false and null as such, an array or object as its compact JSON
// text. A text that is not JSON stays as it is.
std::string plainText(std::string_view json);

}  // namespace qid
