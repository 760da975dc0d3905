// CinemaDNG decode and DNG / OpenEXR write throughput on 4096 x 2160 frames.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_writer.h"
#include "core/formats/exr/exr_writer.h"
#include "core/formats/io/file_io.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Times decoding of generated DNG files and writing of DNG and EXR frames, all at one frame size
// so that their MP/s figures compare directly. Each benchmark prepares its input files, sample
// buffers and handles before the timed loop, which then holds only the decode or write call and
// its error check. The decode cases share source files through a cache, while the write cases make
// fresh temporary folders on each call.
constexpr std::uint32_t kW = 4096, kH = 2160;

// Call this after the timed loop, when the iteration count is final. A plain rate only divides by
// elapsed time, so the count is multiplied in here: 10 iterations in 2 s give 88.5 / 2, about 44
// MP/s.
void set_rate(benchmark::State &state) {
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(kW) * kH / 1e6 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

struct Variant {
    int bits;
    bool ljpeg;
    bool tiles;
};

// One source file per variant, made once and kept for the whole run.
const std::string &source_file(const Variant &v) {
    static testkit::TempDir dir;
    static std::map<int, std::string> files;
    // The two flags fill the low two bits below the bit depth, so variants can't collide: 12-bit
    // ljpeg with tiles gives 48 + 2 + 1 = 51, plain 16-bit gives 64.
    const int key = v.bits * 4 + (v.ljpeg ? 2 : 0) + (v.tiles ? 1 : 0);
    auto it = files.find(key);
    if (it != files.end()) return it->second;
    testkit::DngFixture d;
    d.width = kW;
    d.height = kH;
    d.bits = v.bits;
    d.ljpeg = v.ljpeg;
    d.tiles = v.tiles;
    d.tile_width = d.tile_length = 256;
    d.samples = testkit::dng_test_samples(kW, kH, v.bits, 7);
    const std::string path = dir.file("bench_" + std::to_string(key) + ".dng");
    testkit::write_dng(path, d);
    // Map nodes don't move on later inserts, so the returned reference stays valid.
    return files.emplace(key, path).first->second;
}

void decode(benchmark::State &state, Variant v) {
    const std::string &path = source_file(v);
    InputFile f;
    DngInfo info;
    // Opening and parsing happen once, outside the timing.
    if (!f.open(path) || dng_read_info_from(f, &info) != 0) {
        state.SkipWithError("cannot open the source");
        return;
    }
    std::vector<std::uint16_t> frame(std::size_t{kW} * kH);
    for (auto _ : state) {
        // The fourth argument is the source's distance from 16 bits: 4 for 12-bit files, 0 for
        // 16-bit ones.
        if (dng_decode_image(f, info, frame.data(), 16 - v.bits, "bench") != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    set_rate(state);
}

// A template source of the given byte order, the frame written at the source's
// CFA phase (a phase other than 0 makes the writer move every row).
void dng_write(benchmark::State &state, bool big_endian, int cfa) {
    testkit::TempDir dir;
    testkit::DngFixture d;
    // The source can stay tiny because the written frame brings its own size.
    d.width = 64;
    d.height = 32;
    d.bits = 12;
    d.big_endian = big_endian;
    d.cfa = static_cast<std::uint32_t>(cfa);
    d.exif = true;
    d.samples = testkit::dng_test_samples(d.width, d.height, d.bits, 3);
    testkit::write_dng(dir.file("source.dng"), d);
    DngTemplate *t = dng_template_open(dir.file("source.dng").c_str());
    if (!t) {
        state.SkipWithError("no template");
        return;
    }
    const std::vector<std::uint16_t> frame = testkit::dng_test_samples(kW, kH, 16, 9);
    testkit::TempDir out_dir;  // never the source's folder
    const std::string out = out_dir.file("out.dng");
    for (auto _ : state) {
        if (dng_write_frame(t, frame.data(), kW, kH, out.c_str(), 12, cfa) != 0) {
            state.SkipWithError("write failed");
            // Leaves the loop instead of returning, so the template is still freed below.
            break;
        }
    }
    dng_template_free(t);
    set_rate(state);
}

void exr_write_frame(benchmark::State &state) {
    testkit::TempDir dir;
    // Three 16-bit values per pixel, hence the tripled height; the rate still counts pixels.
    const std::vector<std::uint16_t> rgb = testkit::dng_test_samples(kW, kH * 3, 16, 4);
    const std::string out = dir.file("out.exr");
    for (auto _ : state) {
        if (exr_write(out.c_str(), rgb.data(), kW, kH) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    set_rate(state);
}

}  // namespace

BENCHMARK_CAPTURE(decode, uncompressed_12bit_strip, Variant{12, false, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode, uncompressed_16bit_strip, Variant{16, false, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode, ljpeg_12bit_strip, Variant{12, true, false})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode, ljpeg_12bit_tiles_256, Variant{12, true, true})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(dng_write, little_endian_rggb, false, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Phase 3 takes the row-moving path that phase 0 above avoids.
BENCHMARK_CAPTURE(dng_write, big_endian_bggr, true, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(exr_write_frame)->Unit(benchmark::kMillisecond)->UseRealTime();
