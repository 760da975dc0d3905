#include "app/engine/AppResources.h"

#include "platform/resources.h"

namespace AppResources {

std::string executable_dir() {
    return resource_executable_dir();
}

std::optional<std::string> path(const std::string &name, const std::string &type) {
    return resource_path(name, type);
}

}  // namespace AppResources
