// How far a running job has got, as a view shows it: the same payload for
// the single run's state and a queue item's status.
#pragma once

#include <QString>

struct RunProgress {
    double progress = 0;  // 0..1
    int frame = 0;        // frames done
    int total = 0;        // frames of the run
    QString eta;          // remaining-time text
    double fps = 0;       // frames per second since the start
    // Not begun: another job is using the core, or other jobs fill the job
    // pool. The job's clock starts when its turn comes.
    bool waiting = false;

    bool operator==(const RunProgress &) const = default;
};
