/*
 * Lists the frame files of a folder in numeric order and adds names for the numbers that are
 * missing. list_frame_files() filters the entries by suffix, sorts them with natural_compare() and
 * passes them to fill_sequence_gaps(), which needs that ascending order. The added paths name
 * files that were not listed; their indices go to `gaps`, from which sequence_gaps_of() makes
 * index and name pairs.
 */
#include "core/formats/io/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/formats/io/io_result.h"
#include "core/formats/source_meta.h"

// Only the name is folded to lower case, so the suffix must be given in lower case.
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

// Orders f_2 before f_10. Leading zeros do not count, so f_01 and f_1 compare as equal.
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
            // With zeros skipped, the longer run is the larger number; equal lengths compare digit
            // by digit. No value is built, so long runs cannot overflow.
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

namespace {

// A name's last run of digits: where it starts and ends, and its value;
// false without one or with more digits than a number here holds.
bool last_number(const std::string &name, std::size_t *from, std::size_t *to,
                 std::uint64_t *value) {
    std::size_t end = name.size();
    while (end > 0 && !is_digit(name[end - 1])) --end;
    if (end == 0) return false;
    std::size_t start = end;
    while (start > 0 && is_digit(name[start - 1])) --start;
    // Eighteen digits stay below 2^64, so stoull() cannot overflow.
    if (end - start > 18) return false;
    *from = start;
    *to = end;
    *value = std::stoull(name.substr(start, end - start));
    return true;
}

}  // namespace

void fill_sequence_gaps(std::vector<std::string> *paths, std::vector<std::uint32_t> *gaps) {
    // Every early return below leaves the paths as they were and the gaps empty.
    if (gaps) gaps->clear();
    if (paths->size() < 2) return;
    struct Numbered {
        std::uint64_t value;
        std::size_t digits;
    };
    std::vector<Numbered> numbers;
    std::string head, tail;
    bool same_width = true;
    for (const std::string &p : *paths) {
        std::size_t from = 0, to = 0;
        std::uint64_t value = 0;
        if (!last_number(p, &from, &to, &value)) return;
        // The first name fixes the text around its number; a later name must match it on both
        // sides.
        if (numbers.empty()) {
            head = p.substr(0, from);
            tail = p.substr(to);
        } else if (p.compare(0, from, head) != 0 || from != head.size() ||
                   p.compare(to, std::string::npos, tail) != 0) {
            return;  // not one numbered sequence
        } else if (value <= numbers.back().value) {
            return;  // the same number twice ("f_01", "f_1")
        }
        if (!numbers.empty() && to - from != numbers.back().digits) same_width = false;
        numbers.push_back({value, to - from});
    }
    // Values rise strictly, so the subtraction cannot go below zero. For 1, 2, 5 the span is 5 and
    // 2 are missing, so the list is filled; for 1, 9 the span is 9 with 7 missing, more than the 2
    // present, and the list stays as it is.
    const std::uint64_t span = numbers.back().value - numbers.front().value + 1;
    const std::uint64_t missing = span - numbers.size();
    if (missing == 0 || missing > numbers.size()) return;
    std::vector<std::string> filled;
    filled.reserve(static_cast<std::size_t>(span));
    std::size_t k = 0;
    for (std::uint64_t v = numbers.front().value; v <= numbers.back().value; ++v) {
        // k cannot run past the end, because the last v is the last file's own number.
        if (numbers[k].value == v) {
            filled.push_back(std::move((*paths)[k++]));
            continue;
        }
        std::string digits = std::to_string(v);
        // Zero-padded names keep their width; others are written plainly.
        if (same_width && digits.size() < numbers.front().digits)
            digits.insert(0, numbers.front().digits - digits.size(), '0');
        // Taken before the push, this is the missing frame's index in the filled list: 2 and 3 for
        // files 1, 2, 5.
        if (gaps) gaps->push_back(static_cast<std::uint32_t>(filled.size()));
        filled.push_back(head + digits + tail);
    }
    *paths = std::move(filled);
}

int list_frame_files(const std::string &folder, const char *suffix, std::vector<std::string> *paths,
                     std::vector<std::uint32_t> *gaps) {
    paths->clear();
    DIR *dir = opendir(folder.c_str());
    if (!dir) return IO_ERR_PATH;
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    while (dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        // macOS leaves such companion files beside the real ones on some file systems; they carry
        // the same suffix but no frame.
        if (std::strncmp(name, "._", 2) == 0) continue;
        // A name needs at least one character before the suffix.
        if (std::strlen(name) < std::strlen(suffix) + 1 || !has_suffix_ci(name, suffix)) continue;
        std::string full = prefix + name;
        if (e->d_type == DT_DIR) continue;
        paths->push_back(std::move(full));
    }
    closedir(dir);
    std::sort(paths->begin(), paths->end(), [](const std::string &x, const std::string &y) {
        return natural_compare(x.c_str(), y.c_str()) < 0;
    });
    fill_sequence_gaps(paths, gaps);
    return 0;
}

std::vector<SequenceGap> sequence_gaps_of(const std::vector<std::string> &paths,
                                          const std::vector<std::uint32_t> &gaps) {
    std::vector<SequenceGap> out;
    // A path without a slash is kept whole, as npos + 1 wraps to 0.
    for (std::uint32_t i : gaps)
        if (i < paths.size()) out.push_back({i, paths[i].substr(paths[i].rfind('/') + 1)});
    return out;
}
