// The program version. Constant-initialised, so that other files' static objects may read it.
#include "version.h"
#include "version_config.h"

namespace version {

constinit const std::string_view kVersion = OMBREL_VERSION;

}  // namespace version
