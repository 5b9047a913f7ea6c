// Scripts the host hands to the page: texts made safe to place in a script, and script templates
// with marks to fill.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace wv {

// The JSON text of a text, safe to place in a script.
std::string jsString(std::string_view s);

// The script with each mark (a name between two "@", such as "@ID@") replaced by its text, in
// one pass: the texts put in are not searched for marks.
std::string fillScript(std::string_view script,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace wv
