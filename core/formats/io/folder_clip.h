// The frame whose shape a folder clip (CinemaDNG, ARRIRAW: a file per frame)
// takes. No single file decides: a damaged or odd first file would otherwise
// size every frame of the clip, or refuse a clip whose other frames read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/formats/io/dir_list.h"

// How many readable frames vote on the clip's shape, and how many files are
// tried at most to find them.
inline constexpr std::size_t kFolderShapeVotes = 5;
inline constexpr std::size_t kFolderShapeTries = 256;

// Of the first frames that read (read(i, &shape) true), up to
// kFolderShapeVotes of them, the index of the earliest whose shape most of
// them share; -1 when none of the first kFolderShapeTries files reads. Shape
// compares with ==.
template <typename Shape, typename Read>
long folder_reference_frame(std::size_t count, Read &&read) {
    std::vector<std::size_t> index;
    std::vector<Shape> shapes;
    for (std::size_t i = 0; i < count && i < kFolderShapeTries && index.size() < kFolderShapeVotes;
         ++i) {
        Shape s{};
        if (!read(i, &s)) continue;
        index.push_back(i);
        shapes.push_back(s);
    }
    long best = -1;
    std::size_t best_votes = 0;
    for (std::size_t a = 0; a < shapes.size(); ++a) {
        std::size_t votes = 0;
        for (const Shape &s : shapes) votes += s == shapes[a] ? 1 : 0;
        if (votes > best_votes) {
            best_votes = votes;
            best = static_cast<long>(index[a]);
        }
    }
    return best;
}

// The clip's reference frame among paths (the frame files of the folder that
// path names, or holds) and its info; -1 when no frame reads, said (tell
// true) of the file the user named, or of the folder's first when a folder
// was named. readable(file, &info, tell) reads a file's info and says whether
// it can stand for the clip; shape(info) is what frames must share.
template <typename Info, typename Readable, typename ShapeOf>
long folder_clip_reference(const std::string &path, const std::vector<std::string> &paths,
                           Info *info, Readable &&readable, ShapeOf &&shape) {
    using Shape = decltype(shape(*info));
    const long ref = folder_reference_frame<Shape>(paths.size(), [&](std::size_t i, Shape *s) {
        Info in{};
        if (!readable(paths[i], &in, false)) return false;
        *s = shape(in);
        return true;
    });
    if (ref < 0) {
        if (!paths.empty()) readable(is_directory(path) ? paths[0] : path, info, true);
        return -1;
    }
    readable(paths[static_cast<std::size_t>(ref)], info, false);
    return ref;
}
