#include "core/denoise/pipeline_stats.h"

#include <cstdio>

PipelineStats &pipeline_stats() {
    static PipelineStats stats;
    return stats;
}

void pipeline_stats_report(double wall) {
    PipelineStats &s = pipeline_stats();
    if (s.frames >= 1) {
        const double f = s.frames;
        std::fprintf(stderr, "\n===== PIPELINE TIMING SUMMARY (%d frames) =====\n", s.frames);
        std::fprintf(stderr, "  Set-up:           %7.1fs  (probes, hot pixels, first window)\n",
                     s.setup);
        std::fprintf(stderr, "  Optical flow:     %7.1fs  avg %.2fs/frame\n", s.flow, s.flow / f);
        std::fprintf(stderr, "  Temporal filter:  %7.1fs  avg %.2fs/frame\n", s.temporal,
                     s.temporal / f);
        std::fprintf(stderr, "  Spatial denoise:  %7.1fs  avg %.3fs/frame\n", s.spatial,
                     s.spatial / f);
        std::fprintf(stderr, "  CNN post-filter:  %7.1fs  avg %.2fs/frame\n", s.cnn, s.cnn / f);
        std::fprintf(stderr, "  Unsharp mask:     %7.1fs  avg %.3fs/frame\n", s.unsharp,
                     s.unsharp / f);
        std::fprintf(stderr, "  Encode + write:   %7.1fs  avg %.3fs/frame\n", s.encode_write,
                     s.encode_write / f);
        std::fprintf(stderr, "  Frame I/O:        %7.1fs  avg %.3fs/frame\n", s.frame_io,
                     s.frame_io / f);
        std::fprintf(stderr, "    decode:         %7.1fs  avg %.3fs/frame\n", s.decode,
                     s.decode / f);
        std::fprintf(stderr, "    preproc:        %7.1fs  avg %.3fs/frame\n", s.preproc,
                     s.preproc / f);
        std::fprintf(stderr, "  -------------------------------------------\n");
        const double sum =
            s.flow + s.temporal + s.spatial + s.cnn + s.unsharp + s.encode_write + s.frame_io;
        std::fprintf(stderr, "  Stage sum:        %7.1fs  (overlapped)\n", sum);
        std::fprintf(stderr, "  Wall clock:       %7.1fs  avg %.2fs/frame  (%.1f fps)\n", wall,
                     wall / f, wall > 0 ? f / wall : 0.0);
        std::fprintf(stderr, "================================================\n\n");
    }
    s = PipelineStats{};
}
