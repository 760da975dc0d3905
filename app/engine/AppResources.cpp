#include "app/engine/AppResources.h"

#include "accel/resources.h"

namespace AppResources {

std::string executable_dir() { return accel_executable_dir(); }

std::optional<std::string> path(const std::string &name, const std::string &type) {
    return accel_resource_path(name, type);
}

}  // namespace AppResources
