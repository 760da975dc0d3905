// The application's resource files (hot-pixel profile, models, weights),
// looked up in $CALMGRAIN_RESOURCES when set, then beside the executable: in
// the build tree (<exe dir>/resources) and in an installed tree
// (<exe dir>/../share/calmgrain/resources). A resource that is not there is
// simply absent.
#pragma once

#include <optional>
#include <string>

// The folder of the running executable ("." when it cannot be read).
std::string accel_executable_dir();
// The path of "<name>.<type>" (or "<name>" for an empty type) when it exists.
std::optional<std::string> accel_resource_path(const std::string &name, const std::string &type);
