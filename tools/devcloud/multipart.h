// Reading multipart/form-data request bodies (the drawing uploads), as RFC 7578 and RFC 2046
// describe them: the boundary from the Content-Type header, then the parts, each with its head
// lines and content. Every byte is outside input: anything malformed is an error that says what
// is wrong, never a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace devcloud::multipart {

struct Part {
    std::string name;                     // the form field's name
    std::optional<std::string> filename;  // present for a file part (possibly empty)
    std::string contentType;              // "text/plain" when the part does not say
    std::string_view content;             // refers into the parsed body
};

// The boundary of a `multipart/form-data; boundary=...` Content-Type (quoted or not).
base::Result<std::string> boundaryOf(std::string_view contentType);

// The parts of a body in their order. A preamble before the first boundary line and an epilogue
// after the closing one are ignored, as the RFC says.
base::Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary);

}  // namespace devcloud::multipart
