// The run statistics of the timing summary. Written by the calling thread of
// a run only (workers' seconds are added after they are joined), printed and
// reset at the end of each run.
#pragma once

struct PipelineStats {
    double setup = 0;  // from the run's start to its first frame's flows
    double flow = 0;
    double temporal = 0;
    double spatial = 0;
    double cnn = 0;
    int cnn_frames = 0;  // frames the post-filter ran on
    double unsharp = 0;
    double encode_write = 0;
    double frame_io = 0;
    double decode = 0;
    double preproc = 0;
    int frames = 0;
};

PipelineStats &pipeline_stats();
// Prints the summary table (wall = seconds since the run's clock started)
// when at least one frame was filtered, then resets the statistics.
void pipeline_stats_report(double wall_seconds);
