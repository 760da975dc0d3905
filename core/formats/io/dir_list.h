// Listing frame folders (CinemaDNG, ARRIRAW) and path helpers shared by the
// readers.
#pragma once

#include <string>
#include <vector>

// Case-insensitive suffix test; the suffix is given in lower case. A name
// shorter than the suffix fails, an empty suffix matches.
bool has_suffix_ci(const char *name, const char *suffix);

// Natural order of two path strings: digit runs compare by value (leading
// zeros skipped, then length, then digits), everything else byte by byte.
// Negative, 0 or positive like strcmp.
int natural_compare(const char *a, const char *b);

bool is_directory(const std::string &path);

// The folder a path names: the path itself when it is a folder, else the part
// before its last "/" ("." for a bare name). -1 when the path cannot be
// examined.
int folder_of_path(const std::string &path, std::string *folder);

// Paths (folder + "/" + name) of the folder's files whose names end in suffix
// (case-insensitive), in natural order. The "._" companion files that other
// systems leave on camera cards are not frames and are skipped. -1 when the
// folder cannot be opened.
int list_frame_files(const std::string &folder, const char *suffix,
                     std::vector<std::string> *paths);
