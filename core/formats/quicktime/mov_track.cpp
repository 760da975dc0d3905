#include "core/formats/quicktime/mov_track.h"

#include <cstdint>

#include "core/formats/io/byte_io.h"

namespace {

// The movie's video track: the first track whose handler is "vide", else the
// first track (a movie may carry its audio or timecode track first).
bool find_video_track(const ByteSource &src, const QtAtom &moov, QtAtom *out) {
    QtAtomIter it(src, moov);
    QtAtom trak;
    bool have_first = false;
    QtAtom first;
    while (it.next(&trak)) {
        if (trak.type != fourcc("trak")) continue;
        if (!have_first) {
            first = trak;
            have_first = true;
        }
        QtAtom hdlr;
        std::uint8_t h[12];
        if (qt_find_path_in(src, trak, {fourcc("mdia"), fourcc("hdlr")}, &hdlr) &&
            hdlr.payload_size() >= 12 && src.read_at(hdlr.payload(), h, 12) &&
            be_load_u32(h + 8) == fourcc("vide")) {
            *out = trak;
            return true;
        }
    }
    if (have_first) *out = first;
    return have_first;
}

}  // namespace

bool mov_video_track_tables(const ByteSource &src, QtAtom *mdia, QtAtom *stbl) {
    QtAtom moov, trak;
    return qt_find(src, 0, src.size(), fourcc("moov"), &moov) &&
           find_video_track(src, moov, &trak) && qt_find_child(src, trak, fourcc("mdia"), mdia) &&
           qt_find_path_in(src, *mdia, {fourcc("minf"), fourcc("stbl")}, stbl);
}
