// The drawing service's refusals as messages: an answer with a failing status, or the reason of
// a failed job, turned into the text the user sees.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qid {

// The error for an answer of the drawing service with `status` and `body`. A body {"detail":
// "text"} gives that text alone; {"detail": {"message", "units", "failed"}} gives the message,
// one line per unit (`qid_unit_line`) and one per failed item; anything else is `lib_http`.
base::Error libError(int status, std::string_view body);

// The plain text of a JSON value in a message: a string without quotes, a number in its shortest
// form (3, 2.5), true and false as such; other values as their compact JSON text.
std::string plainText(const base::json::Node& n);

}  // namespace qid
