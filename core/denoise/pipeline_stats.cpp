/*
 * Holds one process-wide record of stage times, which callers reach by reference, and prints it as
 * a table of totals and per-frame averages. The report then resets the record, so the next run
 * does not add to this one's figures.
 */
#include "core/denoise/pipeline_stats.h"

#include <cstdio>

#include "core/formats/io/log_sink.h"

PipelineStats &pipeline_stats() {
    static PipelineStats stats;
    return stats;
}

void pipeline_stats_report(double wall) {
    PipelineStats &s = pipeline_stats();
    // Without frames nothing is printed, which also keeps the averages from dividing by 0; the
    // reset below still happens.
    if (s.frames >= 1) {
        const double f = s.frames;
        // Blank lines set the summary apart on a terminal.
        CG_LOG_INFO("%s", "");
        CG_LOG_INFO("===== PIPELINE TIMING SUMMARY (%d frames) =====", s.frames);
        CG_LOG_INFO("  Set-up:           %7.1fs  (probes, hot pixels, first window)", s.setup);
        CG_LOG_INFO("  Optical flow:     %7.1fs  avg %.2fs/frame", s.flow, s.flow / f);
        CG_LOG_INFO("  Temporal filter:  %7.1fs  avg %.2fs/frame", s.temporal, s.temporal / f);
        CG_LOG_INFO("  Spatial denoise:  %7.1fs  avg %.3fs/frame", s.spatial, s.spatial / f);
        // The average is over all frames, not cnn_frames: 10 s in a run of 20 frames shows
        // 0.50s/frame.
        if (s.cnn_frames > 0)
            CG_LOG_INFO("  CNN post-filter:  %7.1fs  avg %.2fs/frame", s.cnn, s.cnn / f);
        CG_LOG_INFO("  Unsharp mask:     %7.1fs  avg %.3fs/frame", s.unsharp, s.unsharp / f);
        CG_LOG_INFO("  Encode + write:   %7.1fs  avg %.3fs/frame", s.encode_write,
                    s.encode_write / f);
        CG_LOG_INFO("  Frame I/O:        %7.1fs  avg %.3fs/frame", s.frame_io, s.frame_io / f);
        CG_LOG_INFO("    decode:         %7.1fs  avg %.3fs/frame", s.decode, s.decode / f);
        CG_LOG_INFO("    preproc:        %7.1fs  avg %.3fs/frame", s.preproc, s.preproc / f);
        CG_LOG_INFO("  -------------------------------------------");
        // Decode and preproc are left out as parts of frame I/O, and set-up is not counted.
        // Overlapping stages can push the sum past the wall clock.
        const double sum =
            s.flow + s.temporal + s.spatial + s.cnn + s.unsharp + s.encode_write + s.frame_io;
        CG_LOG_INFO("  Stage sum:        %7.1fs  (overlapped)", sum);
        CG_LOG_INFO("  Wall clock:       %7.1fs  avg %.2fs/frame  (%.1f fps)", wall, wall / f,
                    wall > 0 ? f / wall : 0.0);
        CG_LOG_INFO("================================================");
        CG_LOG_INFO("%s", "");
    }
    s = PipelineStats{};
}
