/*
 * Forwards resource lookups to the platform layer, adding no fallback of its own.
 */
#include "app/engine/AppResources.h"

#include "platform/resources.h"

namespace AppResources {

std::optional<std::string> path(const std::string &name, const std::string &type) {
    return resource_path(name, type);
}

}  // namespace AppResources
