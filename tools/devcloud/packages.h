// The export packages the local cloud hands out for a job: made on the fly, one per job and machine.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace devcloud {

// The package of `job` for `machine`: NC programs <job>_1.nc and <job>_2.nc, the layout
// <job>_layout.pdf, the labels <job>_1_labels.csv and the labeller's shift file
// !Tagshift_for_<job>_1_labels.csv. Two job names are kept for tests: "empty" gives a package
// without entries, "evil" one whose second entry is named "../escape.nc".
base::Result<std::string> exportPackage(std::string_view job, std::string_view machine);

// A zip archive of stored (uncompressed) entries whose names are written exactly as given, for
// packages that our zip writer rightly refuses to make.
std::string rawZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace devcloud
