// Debian ffmpeg's denoisers as the harness's peers, each run on the four
// colour planes of the mosaic as 16-bit grey clips and tuned as a careful user
// would: a grid over its strength (and nlmeans' patch and search sizes) that
// grows until the best setting lies inside it, then is refined around it.
// Results depend only on the clip, so they are cached across runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench/quality/clip_view.h"

namespace quality {

struct PeerResult {
    std::string peer;     // "ffmpeg nlmeans"
    std::string setting;  // "s=4 p=5 r=9"
    Figures fig;
    double fps = 0;         // the best setting, timed alone
    double ours_fps = 0;    // our default run on the same clip, timed just before it
    bool on_limit = false;  // the best setting is the filter's own limit
    int tried = 0;          // settings run
};

struct PeerOptions {
    std::string cache_path;  // empty: no cache
    bool retime = false;     // time cached winners again (with our run before each)
    // Runs our default filter on the clip and returns its frames per second.
    std::function<double()> time_ours;
};

// Every peer at its best setting on the clip.
std::vector<PeerResult> run_peers(const ClipView &clip, const PeerOptions &options);

}  // namespace quality
