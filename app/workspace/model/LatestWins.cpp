/*
 * Retires requests: each settles once, delivered or superseded, and the last emits idle.
 */
#include "app/workspace/model/LatestWins.h"

LatestWins::~LatestWins() {
    drop();
    pool_.waitForDone();
}

void LatestWins::settle() {
    if (--pending_ == 0) emit idle();
}
