// A picture the engine hands to the views (preview, mask overlay, scrub
// thumbnail) without depending on a GUI module: 8-bit RGBA rows, shared
// cheaply on copy. The views wrap it in an image of their toolkit.
#pragma once

#include <QByteArray>

struct FrameImage {
    int width = 0;
    int height = 0;
    QByteArray rgba;  // width * height * 4 bytes, row-major

    bool isNull() const { return width <= 0 || height <= 0 || rgba.isEmpty(); }
    bool operator==(const FrameImage &o) const {
        // The same shared bytes need no comparing: a 4K picture is 33 MB.
        if (width != o.width || height != o.height) return false;
        return (rgba.constData() == o.rgba.constData() && rgba.size() == o.rgba.size()) ||
               rgba == o.rgba;
    }
};
