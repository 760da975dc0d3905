// Listing frame folders (CinemaDNG, ARRIRAW) and path helpers shared by the
// readers.
#pragma once

#include <cstdint>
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
//
// A numbered sequence (every name the same but for its last run of digits)
// keeps its numbering: a number missing between the first and the last
// (a frame deleted, or a folder in its place) is listed under the name it
// would have, so every later frame stays in its place and reading it fails
// as a damaged frame does. Its index in paths goes into gaps when given. A
// jump by more numbers than the sequence holds is taken as two takes, not a
// gap.
int list_frame_files(const std::string &folder, const char *suffix, std::vector<std::string> *paths,
                     std::vector<std::uint32_t> *gaps = nullptr);

// Fills the gaps of a numbered sequence of names or paths in natural order,
// as list_frame_files does; the indices of the names put in go into gaps
// (cleared first) when given.
void fill_sequence_gaps(std::vector<std::string> *paths, std::vector<std::uint32_t> *gaps);

struct SequenceGap;
// The gaps of paths (indices from list_frame_files) as frame numbers and
// file names.
std::vector<SequenceGap> sequence_gaps_of(const std::vector<std::string> &paths,
                                          const std::vector<std::uint32_t> &gaps);
