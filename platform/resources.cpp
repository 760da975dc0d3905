/*
 * Finds resource files by trying a short list of folders in order and returning the first match,
 * with the executable's folder taken from /proc/self/exe.
 */
#include "platform/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

std::string resource_executable_dir() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::optional<std::string> resource_path(const std::string &name, const std::string &type) {
    const std::string file = type.empty() ? name : name + "." + type;
    std::vector<std::string> dirs;
    // A variable set to nothing counts as unset; otherwise it would search from the root.
    if (const char *env = std::getenv("CALMGRAIN_RESOURCES"); env && *env) dirs.push_back(env);
    const std::string exe = resource_executable_dir();
    dirs.push_back(exe + "/resources");
    dirs.push_back(exe + "/../share/calmgrain/resources");
    for (const std::string &d : dirs) {
        std::string p = d + "/" + file;
        struct stat st;
        // Links are followed, but a folder of that name is passed over.
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
    return std::nullopt;
}
