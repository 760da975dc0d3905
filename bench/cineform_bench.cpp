// CineForm decode and encode throughput (megapixels/s) at 1920x1080 and
// 3840x2160, on a frame with gradients, edges and a little noise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/formats/cineform/cineform_enc.h"
#include "core/formats/cineform/cineform_reader.h"
#include "core/formats/cineform/cineform_writer.h"

namespace {

// Three planes of test samples plus the pointer and stride arrays that the encoder and writer
// take. ptr points into this object's own vectors, so a copied Frame would still refer to the
// original's samples.
struct Frame {
    int w, h;
    std::vector<std::uint16_t> p[3];
    const std::uint16_t *ptr[3];
    std::int32_t stride[3];
    Frame(int w_, int h_) : w(w_), h(h_) {
        // The fixed seed gives the same noise, and so the same work, on every run.
        std::mt19937 rng(1);
        for (int c = 0; c < 3; ++c) {
            // Planes 1 and 2 have half the width but full height: 960x1080 for a 1920x1080 frame.
            const int pw = c ? w / 2 : w;
            p[c].resize(std::size_t(pw) * h);
            // Adds a horizontal ramp, a vertical ramp, a 64-sample checkerboard and noise. The
            // largest sum is 599 + 299 + 80 + 15 = 993, within 10 bits; planes 1 and 2 are halved
            // to at most 496.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < pw; ++x)
                    p[c][std::size_t(y) * pw + x] = std::uint16_t(
                        (x * 600 / pw + y * 300 / h + ((x / 64 + y / 64) & 1) * 80 + rng() % 16) >>
                        (c ? 1 : 0));
            ptr[c] = p[c].data();
            stride[c] = pw;
        }
    }
};

void BM_CineformEncode(benchmark::State &state) {
    const Frame f(int(state.range(0)), int(state.range(1)));
    CineformEncoder *enc = nullptr;
    const CineformEncParams params{std::uint32_t(f.w), std::uint32_t(f.h), 0};
    if (cineform_enc_init(&enc, &params) != 0) {
        state.SkipWithError("init");
        return;
    }
    // Sized by the encoder's own upper bound, so it has to be asked after init.
    std::vector<std::uint8_t> out(std::size_t(cineform_enc_max_sample_size(enc)));
    // An untimed first encode, so that one-time costs of the first call stay out of the loop.
    cineform_enc_encode_frame(enc, f.ptr, f.stride, out.data(), std::int32_t(out.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cineform_enc_encode_frame(enc, f.ptr, f.stride, out.data(), std::int32_t(out.size())));
    }
    cineform_enc_free(enc);
    // One 1920x1080 frame is 2.07 megapixels; at 10 ms per frame the counter shows about 207 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(f.w) * f.h * 1e-6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_CineformDecode(benchmark::State &state) {
    const Frame f(int(state.range(0)), int(state.range(1)));
    // A one-frame movie, decoded as a clip's frames are (the decoder keeps
    // its buffers from frame to frame).
    char dir[] = "/tmp/cg-cfbench-XXXXXX";
    // mkdtemp() writes the unique name over the X characters, which is why dir is a writable
    // array.
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string path = std::string(dir) + "/b.mov";
    CineformWriter *w = nullptr;
    CineformReader *dec = nullptr;
    // The order matters: each step runs only if the previous one returned 0, and the movie is
    // finished before the reader opens it.
    if (cineform_writer_open(&w, path.c_str(), f.w, f.h, 0, 24.0) != 0 ||
        cineform_writer_write_frame(w, f.ptr, f.stride) != 0 || cineform_writer_finish(w) != 0 ||
        cineform_reader_open(&dec, path.c_str()) != 0) {
        state.SkipWithError("set-up");
    } else {
        // Two samples per pixel: a full plane plus two of half width, 4147200 samples at
        // 1920x1080.
        std::vector<std::uint16_t> out(std::size_t(f.w) * f.h * 2);
        cineform_reader_read_frame(dec, 0, out.data());  // the steady state of a clip
        for (auto _ : state)
            benchmark::DoNotOptimize(cineform_reader_read_frame(dec, 0, out.data()));
        state.counters["MP/s"] = benchmark::Counter(double(f.w) * f.h * 1e-6 * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    }
    // Both the failed set-up and the normal run come through here, so the temporary files go in
    // either case.
    cineform_reader_close(dec);
    // The file goes first, because rmdir() removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

// Each Args pair is width and height, read back through range(0) and range(1).
BENCHMARK(BM_CineformEncode)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_CineformDecode)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
