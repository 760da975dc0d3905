// HPXL hot-pixel profiles: lists of known hot pixels per ISO (little-endian
// "HPXL" magic, four u16 header words, then per ISO entry u32 iso, u32 count
// and count pairs of u16 row, u16 column), and their repair by the median of
// the same-colour neighbours.
#pragma once

#include <cstdint>

class ByteSource;
using u16 = std::uint16_t;

struct HotPixelList {
    std::int32_t count;
    u16 *rows;
    u16 *columns;
    std::int32_t iso;  // the profile ISO chosen
};

// The entry whose ISO lies nearest `iso` (ties keep the earlier); null with a
// "hotpixel_profile: ..." line when the file is unusable.
HotPixelList *hotpixel_profile_load(const char *path, std::int32_t iso);
// The same over bytes already at hand; `path` names them in the messages.
HotPixelList *hotpixel_profile_parse(const ByteSource &bytes, const char *path, std::int32_t iso);
void hotpixel_profile_free(HotPixelList *list);

// Replaces each listed pixel inside the frame, in list order, by the median of
// its up to eight same-colour neighbours.
void hotpixel_apply(const HotPixelList *list, u16 *frame, std::int32_t width, std::int32_t height);
