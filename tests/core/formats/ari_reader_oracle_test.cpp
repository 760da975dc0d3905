// ARRIRAW frames made here decode to the samples LibRaw reads from them, put
// into RGGB order by the mosaic LibRaw names for the camera.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/file_io.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

bool have(const char *tool) {
    return access(tool, X_OK) == 0;
}

// A 16-bit binary PGM ("P5", width, height, 65535, one whitespace, samples
// big-endian): the samples, or empty when it does not parse.
std::vector<std::uint16_t> parse_pgm(const std::uint8_t *p, std::size_t size, int *w, int *h) {
    std::size_t at = 0;
    auto token = [&]() -> std::string {
        while (at < size && std::isspace(p[at])) ++at;
        std::string t;
        while (at < size && !std::isspace(p[at])) t.push_back(static_cast<char>(p[at++]));
        return t;
    };
    if (token() != "P5") return {};
    *w = std::atoi(token().c_str());
    *h = std::atoi(token().c_str());
    if (token() != "65535" || *w <= 0 || *h <= 0) return {};
    ++at;
    const auto n = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h);
    if (size < at + 2 * n) return {};
    std::vector<std::uint16_t> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::uint16_t>((p[at + 2 * i] << 8) | p[at + 2 * i + 1]);
    return s;
}

std::vector<std::uint16_t> parse_pgm(const std::string &pgm, int *w, int *h) {
    return parse_pgm(reinterpret_cast<const std::uint8_t *>(pgm.data()), pgm.size(), w, h);
}

std::string filter_pattern(const std::string &identify) {
    const std::string key = "Filter pattern: ";
    const std::size_t at = identify.find(key);
    return at == std::string::npos ? "" : identify.substr(at + key.size(), 4);
}

// Re-phases a mosaic to RGGB the way the readers do: the row or column that
// runs out becomes 0.
std::vector<std::uint16_t> to_rggb(const std::vector<std::uint16_t> &raw, int w, int h,
                                   const std::string &pattern) {
    int dy = 0, dx = 0;
    if (pattern == "GRBG") dx = 1;
    if (pattern == "GBRG") dy = 1;
    if (pattern == "BGGR") dx = dy = 1;
    // The row or column that runs out repeats the nearest one of its colours.
    const auto within = [](int v, int n) { return v < n ? v : v - 2; };
    std::vector<std::uint16_t> out(raw.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(
                raw[static_cast<std::size_t>(within(y + dy, h)) * w + within(x + dx, w)] << 4);
    return out;
}

}  // namespace

TEST(AriOracle, MatchesLibRawForBothMosaics) {
    if (!have("/usr/bin/unprocessed_raw") || !have("/usr/bin/raw-identify") ||
        !have("/usr/bin/dcraw"))
        GTEST_SKIP() << "LibRaw tools not installed";
    struct Case {
        int width, height;
        const char *camera, *software, *pattern;
    };
    // LibRaw reads every ARRI frame as GRBG except the large-format cameras
    // in frame sizes it lists (3840x2160 for ALEXA LF).
    const Case cases[] = {
        {64, 32, "ALEXA", "Alexa Plus 4:3 XT", "GRBG"},
        {70, 30, "AMIRA", "", "GRBG"},  // rows that do not start on a word
        {3840, 2160, "ALEXALF", "Alexa LF Plus W", "GBRG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.camera);
        TempDir dir;
        AriSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.camera = c.camera;
        spec.software = c.software;
        const std::string path = dir.file("A001C001_0001.ari");
        write_file(path, ari_file(spec, ari_test_samples(c.width, c.height, 12, 42)));

        const ChildResult id = run_child({"/usr/bin/raw-identify", "-v", path}, 30000);
        ASSERT_EQ(id.exit_status, 0);
        const std::string pattern = filter_pattern(id.output);
        ASSERT_EQ(pattern, c.pattern) << id.output;

        const ChildResult un = run_child({"/usr/bin/unprocessed_raw", "-q", path}, 60000);
        ASSERT_EQ(un.exit_status, 0);
        int w = 0, h = 0;
        std::vector<std::uint8_t> pgm;
        ASSERT_TRUE(read_whole_file(path + ".pgm", &pgm));
        const auto libraw = parse_pgm(pgm.data(), pgm.size(), &w, &h);
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        ASSERT_EQ(libraw.size(), static_cast<std::size_t>(w) * h);

        if (c.width * c.height < 100000) {
            // dcraw, LibRaw's ancestor, reads the same samples (it knows no
            // other ARRI mosaic than GRBG).
            const ChildResult dc =
                run_child({"/usr/bin/dcraw", "-D", "-4", "-t", "0", "-c", path}, 60000);
            ASSERT_EQ(dc.exit_status, 0);
            int dw = 0, dh = 0;
            EXPECT_EQ(parse_pgm(dc.output, &dw, &dh), libraw);
        }

        FrameSource src;
        LogCapture captured;
        ASSERT_EQ(frame_source_open(&src, path.c_str()), 0);
        captured.take();
        std::vector<std::uint16_t> ours(libraw.size());
        ASSERT_EQ(frame_source_read(&src, ours.data()), 0);
        frame_source_close(&src);
        EXPECT_TRUE(ours == to_rggb(libraw, w, h, pattern));
    }
}
