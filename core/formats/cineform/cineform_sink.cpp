/*
 * Turns finished frames, Bayer or planar RGB, into a CineForm movie. Each sink converts a frame
 * into three 10-bit planes that it keeps for the whole run, then has the writer encode and append
 * them. Both share one movie struct, whose size must be set before its file is opened and whose
 * planes must be allocated before the first frame is converted. Closing goes through the staged
 * file, whose callback finishes the writer and tells whether the movie is whole, shorter or
 * failed.
 */
#include "core/formats/cineform/cineform_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/formats/cineform/cineform_result.h"
#include "core/formats/cineform/cineform_writer.h"
#include "core/formats/dng/dng_timecode.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"

namespace {

// CineForm samples carry no range of their own: readers take them as video
// range (10-bit black 64, white 940, colour differences 512 +- 448), and so
// they are written. luma runs 0 to 1, a colour difference -0.5 to 0.5.
std::uint16_t video_luma(float luma) {
    // Half luma gives 64 + 438 = 502. The clamp is to the 10-bit limits, not to 64 and 940, so a
    // value slightly outside 0 to 1 keeps its overshoot; it comes before the cast because a
    // negative value would wrap.
    return static_cast<std::uint16_t>(std::clamp(std::lround(64.0f + 876.0f * luma), 0L, 1023L));
}
std::uint16_t video_chroma(float difference) {
    // A difference of 0.5 gives 512 + 448 = 960, one of -0.5 gives 64.
    return static_cast<std::uint16_t>(
        std::clamp(std::lround(512.0f + 896.0f * difference), 0L, 1023L));
}

// The CineForm movie both sinks write: a staged file, the writer and the
// 4:2:2 planes a frame is converted into.
struct CineFormMovie {
    SinkStage movie;
    CineformWriter *writer = nullptr;
    int w = 0, h = 0;
    std::vector<std::uint16_t> y, cb, cr;

    // Sizes the planes once for all frames. Half the width rounds down, so a width of 5 has 2
    // colour samples per row. A failed allocation throws, and both sinks catch it.
    void allocate(int width, int height) {
        w = width;
        h = height;
        y.resize(std::size_t(width) * height);
        cb.resize(std::size_t(width / 2) * height);
        cr.resize(cb.size());
    }

    // Needs w and h already set, because the writer builds its encoder for that size. The writer
    // gets the stage's own path, while messages name the path the user asked for.
    bool open(const std::string &out, double fps, const char *who) {
        if (!movie.create(out, StageKind::File, who, "CineForm ")) return false;
        if (cineform_writer_open(&writer, movie.path().c_str(), w, h, 0, fps) != 0) {
            CG_RUN_FAIL(who, "cannot open CineForm output '%s'", out.c_str());
            return false;
        }
        // The callback holds this object's address, so the struct must not move once opened; the
        // sinks keep it in place on the heap. Finishing frees the writer whatever the outcome,
        // hence the pointer is cleared at once.
        movie.opened([this] {
            const std::int32_t rc = cineform_writer_finish(writer);
            writer = nullptr;
            return rc == CINEFORM_WRITE_OK            ? MovieClosed::Whole
                   : rc == CINEFORM_WRITE_ERR_SHORTER ? MovieClosed::Shorter
                                                      : MovieClosed::Failed;
        });
        return true;
    }

    // Encodes the planes as converted by the caller.
    bool write_planes() {
        // Rows are packed without padding, so the strides, counted in samples, equal the plane
        // widths that allocate used.
        const std::uint16_t *const planes[3] = {y.data(), cb.data(), cr.data()};
        const std::int32_t strides[3] = {w, w / 2, w / 2};
        return movie.wrote(cineform_writer_write_frame(writer, planes, strides) == 0);
    }
};

class CineFormSink : public BayerSink {
  public:
    // A sink dropped midway is closed as incomplete. This also runs after a normal finish, so the
    // stage gets a second call then.
    ~CineFormSink() override { finish(false); }

    static std::unique_ptr<BayerSink> open(const OutputChoice &c, const SourceMeta &meta,
                                           const std::string &out, SinkFailure *why) {
        // An unknown rate of 0 plays at 24 fps, but source_fps_ keeps the 0, so the time code code
        // sees the rate as it was given.
        const double fps = c.fps > 0 ? c.fps : 24.0;
        *why = SinkFailure::Output;
        auto sink = std::unique_ptr<CineFormSink>(new CineFormSink());
        sink->dng_files_ = meta.dng_files;
        sink->first_codes_ = meta.time_codes;
        sink->source_fps_ = c.fps;
        sink->m_.w = c.width;
        sink->m_.h = c.height;
        // The file comes before the planes here. If the planes then cannot be allocated, the
        // sink's destructor closes the opened movie as incomplete.
        if (!sink->m_.open(out, fps, "denoise_file")) return nullptr;
        try {
            sink->m_.allocate(c.width, c.height);
        } catch (const std::bad_alloc &) {
            *why = SinkFailure::Alloc;
            return nullptr;
        }
        CG_LOG_INFO("denoise_core: CineForm output → %s (%.3f fps)", out.c_str(), fps);
        return sink;
    }

    bool write(const std::uint16_t *frame, std::int32_t number) override {
        // A CinemaDNG sequence's movie starts at the time code of the first
        // frame it holds.
        QtTimecodeTrack track;
        // The writer's count rises only after a frame is stored, so a first frame that fails
        // leaves it at 0 and the next frame sets the time code from its own number. The test must
        // come before this frame is written.
        if (m_.writer && m_.writer->frame_count == 0 &&
            dng_sequence_timecode_track(dng_files_, first_codes_, number, source_fps_, &track))
            cineform_writer_set_time_code(m_.writer, track);
        bayer_to_ycbcr422_10(frame, m_.w, m_.h, m_.y.data(), m_.cb.data(), m_.cr.data());
        return m_.write_planes();
    }

    bool finish(bool complete) override { return m_.movie.finish(complete); }
    std::string output_path() const override { return m_.movie.output_path(); }

  private:
    CineFormSink() = default;
    CineFormMovie m_;
    std::vector<std::string> dng_files_;
    std::vector<std::uint8_t> first_codes_;
    double source_fps_ = 0;
};

class CineFormRgbSink : public RgbSink {
  public:
    ~CineFormRgbSink() override { finish(false); }

    static std::unique_ptr<RgbSink> open(std::int32_t width, std::int32_t height, float fps,
                                         const std::string &output_path, SinkFailure *why) {
        auto sink = std::unique_ptr<CineFormRgbSink>(new CineFormRgbSink());
        // Planes come first, so running out of memory is found before any output is created.
        try {
            sink->m_.allocate(width, height);
        } catch (const std::bad_alloc &) {
            *why = SinkFailure::Alloc;
            return nullptr;
        }
        *why = SinkFailure::Output;
        if (!sink->m_.open(output_path, fps, "denoise_file_rgb")) return nullptr;
        return sink;
    }

    bool write(const std::uint16_t *rgb, std::int32_t, std::int32_t i) override {
        rgb_to_ycbcr422_10(rgb, m_.w, m_.h, m_.y.data(), m_.cb.data(), m_.cr.data());
        if (m_.write_planes()) return true;
        CG_RUN_FAIL("denoise_file_rgb", "CineForm encode failed at frame %d", i);
        return false;
    }
    bool finish(bool complete) override { return m_.movie.finish(complete); }
    std::string output_path() const override { return m_.movie.output_path(); }

  private:
    CineFormRgbSink() = default;
    CineFormMovie m_;
};

}  // namespace

std::unique_ptr<BayerSink> cineform_sink_open(const OutputChoice &choice, const SourceMeta &meta,
                                              const std::string &output_path, SinkFailure *why) {
    return CineFormSink::open(choice, meta, output_path, why);
}

std::unique_ptr<RgbSink> cineform_rgb_sink_open(std::int32_t width, std::int32_t height, float fps,
                                                const std::string &output_path, SinkFailure *why) {
    std::unique_ptr<RgbSink> sink = CineFormRgbSink::open(width, height, fps, output_path, why);
    if (sink) CG_LOG_INFO("denoise_file_rgb: CineForm output → %s", output_path.c_str());
    return sink;
}

void bayer_to_ycbcr422_10(const std::uint16_t *frame, int width, int height, std::uint16_t *yp,
                          std::uint16_t *cbp, std::uint16_t *crp) {
    // Readers deliver 16-bit samples; the conversion works on 12 bits so that
    // bright samples keep their value instead of clipping to white.
    auto at = [&](const std::uint16_t *row, int x) { return static_cast<int>(row[x] >> 4); };
    const int cw = width / 2;
    for (int r = 0; r < height; ++r) {
        const std::uint16_t *cur = frame + std::size_t(r) * width;
        const std::uint16_t *prev = r > 0 ? cur - width : cur;
        // The last row of an odd height has no row below and takes the one above, which has the
        // same colour order as the missing one.
        const std::uint16_t *other = r + 1 < height ? cur + width : prev;
        for (int x = 0; x < width; x += 2) {
            // At an odd width the last column pairs with the one to its left, which holds the same
            // colour as the missing right neighbour.
            const int x1 = x + 1 < width ? x + 1 : x - 1;
            int R[2], G[2], B[2];
            // Even rows read R G R G, with G B G B in the row below. The red site takes its green
            // from the right and from below and its blue from the diagonal; the green site keeps
            // its own sample.
            if ((r & 1) == 0) {
                R[0] = at(cur, x);
                G[0] = (at(cur, x1) + at(other, x)) / 2;
                B[0] = at(other, x1);
                // Red at the green site is the mean of the reds on both sides; at the right edge
                // the last red counts twice.
                const int next = x + 2 < width ? at(cur, x + 2) : at(cur, x);
                R[1] = (at(cur, x) + next) / 2;
                G[1] = at(cur, x1);
                // Blue at the green site comes from the row below, straight under it and two
                // columns to the left; the first pair has no such left sample and uses its own
                // blue twice.
                const int left = x1 >= 2 ? at(other, x1 - 2) : at(other, x1);
                B[1] = (left + at(other, x1)) / 2;
            } else {
                const int pl = x == 0 ? at(prev, 1) : at(prev, x - 1);
                R[0] = (pl + at(prev, x)) / 2;
                G[0] = (at(prev, x1) + at(cur, x)) / 2;
                B[0] = at(cur, x1);
                R[1] = (at(prev, x) + at(prev, x1)) / 2;
                G[1] = (at(cur, x) + at(cur, x1)) / 2;
                B[1] = at(cur, x1);
            }
            int cb[2], cr[2];
            for (int p = 0; p < 2; ++p) {
                const int Y = static_cast<int>(0.2126f * static_cast<float>(R[p]) +
                                               0.7152f * static_cast<float>(G[p]) +
                                               0.0722f * static_cast<float>(B[p]));
                // The factor is 0.5 / (1 - 0.0722), which brings the largest B - Y to half the
                // range. Pure blue of 4095 has Y = 295, and 3800 * 0.5389 gives 2047. The red
                // factor follows from 0.2126 in the same way.
                cb[p] = std::clamp(static_cast<int>(static_cast<float>(B[p] - Y) * 0.5389f), -2048,
                                   2047);
                cr[p] = std::clamp(static_cast<int>(static_cast<float>(R[p] - Y) * 0.635f), -2048,
                                   2047);
                const int col = p == 0 ? x : x1;
                // At an odd width the second site of the last pair is the column already written,
                // so it is not stored again.
                if (p == 0 || x + 1 < width)
                    yp[std::size_t(r) * width + col] =
                        video_luma(static_cast<float>(std::clamp(Y, 0, 4095)) / 4095.0f);
            }
            // The planes have width / 2 colour samples per row, so the lone last column of an odd
            // width has none. Dividing the sum of two by 8190, twice 4095, averages and scales in
            // one step.
            if (x / 2 < cw) {
                cbp[std::size_t(r) * cw + x / 2] =
                    video_chroma(static_cast<float>(cb[0] + cb[1]) / 8190.0f);
                crp[std::size_t(r) * cw + x / 2] =
                    video_chroma(static_cast<float>(cr[0] + cr[1]) / 8190.0f);
            }
        }
    }
}

// Takes three whole planes one after another, R, G, B, and works in float on the full 16 bits.
// Equal samples of 65535 give luma 940 and both differences 512.
void rgb_to_ycbcr422_10(const std::uint16_t *rgb, std::int32_t width, std::int32_t height,
                        std::uint16_t *yp, std::uint16_t *cbp, std::uint16_t *crp) {
    const std::size_t n = std::size_t(width) * std::size_t(height);
    const std::uint16_t *R = rgb, *G = rgb + n, *B = rgb + 2 * n;
    const int cw = width / 2;
    for (int y = 0; y < height; ++y) {
        // Only whole pairs are converted; the last column of an odd width leaves its luma
        // untouched.
        for (int x = 0; x + 1 < width; x += 2) {
            const std::size_t i0 = std::size_t(y) * width + x, i1 = i0 + 1;
            const float Y0 = 0.2126f * R[i0] + 0.7152f * G[i0] + 0.0722f * B[i0];
            const float Y1 = 0.2126f * R[i1] + 0.7152f * G[i1] + 0.0722f * B[i1];
            const float Yp = (Y0 + Y1) / 2;
            // Both pixels are averaged before the difference is taken, so the pair shares one
            // colour sample. The integer sum of two 16-bit samples cannot overflow.
            const float cb = (static_cast<float>(B[i0] + B[i1]) / 2 - Yp) * 0.5389f;
            const float cr = (static_cast<float>(R[i0] + R[i1]) / 2 - Yp) * 0.635f;
            yp[i0] = video_luma(Y0 / 65535.0f);
            yp[i1] = video_luma(Y1 / 65535.0f);
            cbp[std::size_t(y) * cw + x / 2] = video_chroma(cb / 65535.0f);
            crp[std::size_t(y) * cw + x / 2] = video_chroma(cr / 65535.0f);
        }
    }
}
