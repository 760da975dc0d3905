// One range of frames of a clip: frames start to end - 1.
#pragma once

#include <QList>
#include <QUuid>

struct FrameRange {
    QUuid id = QUuid::createUuid();
    qint64 start = 0;
    qint64 end = 0;  // one past the last frame

    qint64 length() const { return end > start ? end - start : 0; }
    friend bool operator==(const FrameRange &, const FrameRange &) = default;
};

using FrameRanges = QList<FrameRange>;

// Ascending by start; equal starts keep their order.
void sortRangesByStart(FrameRanges &ranges);
