#include "base/error.h"

namespace base {

Error::Error(std::string message, const Error* cause)
    : node_(std::make_shared<Node>(
          Node{std::move(message), cause ? std::make_shared<const Error>(*cause) : nullptr})) {}

bool Error::is(const Error& target) const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->node_ == target.node_) return true;
    }
    return false;
}

}  // namespace base
