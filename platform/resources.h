// The program's resource files (hot-pixel profile, models, weights), looked up
// beside the executable: the folder named by CALMGRAIN_RESOURCES when set, then
// the build tree (<exe dir>/resources), then an installed tree (<exe
// dir>/../share/calmgrain/resources). Never the working folder. A resource
// that is not there is simply absent.
#pragma once

#include <optional>
#include <string>

// The folder of the running executable ("." when it cannot be found).
std::string resource_executable_dir();
// The path of "<name>.<type>" (or "<name>" when type is empty) when it exists.
std::optional<std::string> resource_path(const std::string &name, const std::string &type);
