/*
 * Sorts in place by start alone; overlapping and empty ranges stay as they are.
 */
#include "app/workspace/model/FrameRange.h"

#include <algorithm>

void sortRangesByStart(FrameRanges &ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const FrameRange &a, const FrameRange &b) { return a.start < b.start; });
}
