/*
 * Asks the core about one clip, skipping an entry the table leaves empty and keeping that field's
 * default.
 */
#include "app/engine/ClipProbe.h"

ClipProbe ClipProbe::of(const CoreApi &core, const QString &absolute) {
    ClipProbe p;
    const QByteArray native = absolute.toUtf8();
    if (core.detect_format) p.kind = core.detect_format(native.constData());
    if (core.probe_frame_count) p.frames = core.probe_frame_count(native.constData());
    // The size is asked only of a clip with countable frames; 0 means success.
    if (p.frames >= 1 && core.probe_dimensions)
        p.sized = core.probe_dimensions(native.constData(), &p.width, &p.height) == 0;
    return p;
}
