// A scrub thumbnail (480 x 480 at most) of a 200-frame 1920x1080 ProRes RAW
// clip, from a freshly opened clip as when the scrubber first lands: at the
// first frame and at the last. With the movie's sample table the last frame
// is read directly, so both cost about the same.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/engine/ClipFrameReader.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/temp_dir.h"

namespace {

constexpr int kFrames = 200;

const std::string &benchClip() {
    static testkit::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("clip.mov");
        const ChildResult r =
            run_child({std::string(CG_BINARY_DIR) + "/make_sample_clip", p, "--frames",
                       std::to_string(kFrames), "--size", "1920x1080"},
                      600000);
        if (r.exit_status != 0) std::abort();
        return p;
    }();
    return path;
}

void BM_Thumbnail(benchmark::State &state) {
    const int frame = static_cast<int>(state.range(0));
    const QString path = QString::fromStdString(benchClip());
    RenderOptions options;
    options.maxWidth = 480;
    options.maxHeight = 480;
    for (auto _ : state) {
        ClipFrameReader reader;
        if (!reader.open(path)) {
            state.SkipWithError("cannot open the clip");
            return;
        }
        const FrameImage img = reader.render(frame, options);
        if (img.isNull()) state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(img.rgba.constData());
    }
}

}  // namespace

BENCHMARK(BM_Thumbnail)->Arg(0)->Arg(kFrames - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
