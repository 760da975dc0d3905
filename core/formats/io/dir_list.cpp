#include "core/formats/io/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/formats/io/io_result.h"

bool has_suffix_ci(const char *name, const char *suffix) {
    std::size_t n = std::strlen(name), s = std::strlen(suffix);
    if (n < s) return false;
    const char *tail = name + (n - s);
    for (std::size_t i = 0; i < s; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

namespace {
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
}  // namespace

int natural_compare(const char *a, const char *b) {
    while (*a && *b) {
        if (is_digit(*a) && is_digit(*b)) {
            while (*a == '0') ++a;
            while (*b == '0') ++b;
            const char *ea = a;
            const char *eb = b;
            while (is_digit(*ea)) ++ea;
            while (is_digit(*eb)) ++eb;
            std::ptrdiff_t la = ea - a, lb = eb - b;
            if (la != lb) return la < lb ? -1 : 1;
            int c = std::strncmp(a, b, static_cast<std::size_t>(la));
            if (c != 0) return c;
            a = ea;
            b = eb;
            continue;
        }
        if (*a != *b)
            return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
        ++a;
        ++b;
    }
    if (*a) return 1;
    if (*b) return -1;
    return 0;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int folder_of_path(const std::string &path, std::string *folder) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return IO_ERR_PATH;
    if (S_ISDIR(st.st_mode)) {
        *folder = path;
        return IO_OK;
    }
    std::size_t slash = path.rfind('/');
    // A bare file name lies in the working folder.
    if (slash == std::string::npos) {
        folder->assign(1, '.');
        return 0;
    }
    *folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    return 0;
}

int list_frame_files(const std::string &folder, const char *suffix,
                     std::vector<std::string> *paths) {
    paths->clear();
    DIR *dir = opendir(folder.c_str());
    if (!dir) return IO_ERR_PATH;
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    while (dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (std::strncmp(name, "._", 2) == 0) continue;
        if (std::strlen(name) < std::strlen(suffix) + 1 || !has_suffix_ci(name, suffix)) continue;
        std::string full = prefix + name;
        if (e->d_type == DT_DIR) continue;
        paths->push_back(std::move(full));
    }
    closedir(dir);
    std::sort(paths->begin(), paths->end(), [](const std::string &x, const std::string &y) {
        return natural_compare(x.c_str(), y.c_str()) < 0;
    });
    return 0;
}
