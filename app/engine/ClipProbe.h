// What the core tells of a clip before it is loaded: its format, its frame
// count and its picture size. Probing may start an outside program (ffprobe)
// and take a second, so a window that opens many clips at once probes them
// in jobs rather than on its own thread.
#pragma once

#include <QString>

#include <cstdint>

#include "app/engine/CoreApi.h"

struct ClipProbe {
    std::int32_t kind = -1;  // the core's InputFormat; -1 unknown
    std::int32_t frames = -1;
    bool sized = false;
    std::uint32_t width = 0, height = 0;

    // Asks the core about the clip at `absolute` (any thread).
    static ClipProbe of(const CoreApi &core, const QString &absolute);
};
