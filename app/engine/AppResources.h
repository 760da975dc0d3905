// The application's resource files (hot-pixel profile, models, weights),
// looked up beside the executable: in the build tree (<exe dir>/resources)
// and in an installed tree (<exe dir>/../share/calmgrain/resources). A
// resource that is not there is simply absent.
#pragma once

#include <optional>
#include <string>

namespace AppResources {

// The path of "<name>.<type>" when it exists.
std::optional<std::string> path(const std::string &name, const std::string &type);

}  // namespace AppResources
