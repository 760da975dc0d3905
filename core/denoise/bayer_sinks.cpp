// The outputs of a Bayer run: each opens its writer from the source as the
// run's set-up asks, encodes one finished frame at a time and finishes the
// file so that what was written stays a valid clip.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/denoise/bayer_sinks.h"
#include "core/denoise/denoise_driver.h"
#include "core/formats/braw/braw_enc.h"
#include "core/formats/braw/braw_writer.h"
#include "core/formats/cineform/cineform_writer.h"
#include "core/formats/dng/dng_reader.h"
#include "core/formats/dng/dng_writer.h"
#include "core/formats/quicktime/mov_index.h"
#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"

namespace {

// 50 MiB, used both as the size of the BRAW output buffer and as the limit given to the encoder;
// the two must stay equal, or the encoder could be told of room that is not there.
constexpr int kEncodedCapacity = 52428800;

// Writes BRAW with an encoder configured from the source's own first frame. open_ is true only
// while both the writer and the encoder need closing, and finish() relies on that.
class BrawSink : public BayerSink {
  public:
    // Also covers a failed open(): dropping the half-built sink closes whatever open_ says is
    // open.
    ~BrawSink() override { finish(); }

    // The error code is set up front, so each early return reports an output error unless it says
    // otherwise. It is not cleared on success, so the returned pointer, not *result, tells whether
    // the sink opened.
    static std::unique_ptr<BayerSink> open(const OutputChoice &c, const std::string &in,
                                           const std::string &out, DenoiseResult *result) {
        *result = DENOISE_ERR_OUTPUT;
        MovIndex index;
        if (mov_index_open(in.c_str(), &index) != 0) {
            std::fprintf(stderr, "denoise_file: cannot parse source BRAW for encoder config\n");
            return nullptr;
        }
        std::uint8_t *bytes = nullptr;
        std::uint64_t size = 0;
        // Only frame 0 is read, as the pattern for the encoder template. The frame rate is copied
        // out and the index freed before the result is checked, so both outcomes release it.
        const bool read = mov_index_read_frame(in.c_str(), &index, 0, &bytes, &size) == 0;
        const double fps = index.fps;
        mov_index_free(&index);
        if (!read) return nullptr;
        auto sink = std::unique_ptr<BrawSink>(new BrawSink());
        const bool made = braw_enc_make_template(&sink->tmpl_, bytes, size, c.width, c.height) == 0;
        delete[] bytes;
        if (!made) return nullptr;
        if (braw_enc_init(&sink->enc_, &sink->tmpl_) != 0) {
            std::fprintf(stderr, "denoise_file: BRAW encoder init failed\n");
            return nullptr;
        }
        if (braw_writer_open(&sink->writer_, out.c_str(), c.width, c.height,
                             fps > 0 ? fps : 25.0) != 0) {
            // open_ is still false here, so finish() would return early and leave the encoder as
            // it is; it has to be reset by hand.
            braw_enc_reset(&sink->enc_);
            std::fprintf(stderr, "denoise_file: cannot open BRAW output '%s'\n", out.c_str());
            return nullptr;
        }
        // From here on the destructor finishes the file and resets the encoder, also when the
        // allocations below fail.
        sink->open_ = true;
        braw_writer_copy_source_atoms(&sink->writer_, in.c_str());
        try {
            // write() loops over the size of this buffer, so each frame passed in must hold at
            // least width * height samples.
            sink->shift_.resize(std::size_t(c.width) * std::size_t(c.height));
            sink->encoded_.resize(kEncodedCapacity);
        } catch (const std::bad_alloc &) {
            *result = DENOISE_ERR_ALLOC;
            return nullptr;
        }
        sink->width_ = c.width;
        std::fprintf(stderr, "denoise_core: BRAW output → %s (qscale=%d)\n", out.c_str(),
                     static_cast<int>(sink->tmpl_.qscale));
        return sink;
    }

    // Frames are stored in the order of the calls; the frame number is ignored. An encoded size
    // below 1 counts as failure and nothing is handed to the writer. The shift takes 65535 to 4095
    // and 32768 to 2048.
    bool write(const std::uint16_t *frame, std::int32_t) override {
        // The encoder takes 12-bit samples.
        for (std::size_t i = 0; i < shift_.size(); ++i) shift_[i] = frame[i] >> 4;
        const std::int32_t size =
            braw_enc_encode_frame(&enc_, shift_.data(), width_, encoded_.data(), kEncodedCapacity);
        if (size < 1) return false;
        return braw_writer_write_frame(&writer_, encoded_.data(),
                                       static_cast<std::uint32_t>(size)) == 0;
    }

    // open_ is cleared first so that the destructor's call does nothing after an explicit one.
    // Only the first call can report a failure; later ones return true. The encoder is reset even
    // if the writer fails.
    bool finish() override {
        if (!open_) return true;
        open_ = false;
        const bool ok = braw_writer_finish(&writer_) == 0;
        braw_enc_reset(&enc_);
        return ok;
    }

  private:
    BrawSink() = default;
    BrawFrameTemplate tmpl_{};
    BrawEncoder enc_{};
    BrawWriter writer_{};
    bool open_ = false;
    int width_ = 0;
    std::vector<std::uint16_t> shift_;
    std::vector<std::uint8_t> encoded_;
};

// Converts each frame to 10-bit YCbCr 4:2:2 before encoding. writer_ doubles as the open flag:
// non-null means the file still has to be finished.
class CineFormSink : public BayerSink {
  public:
    ~CineFormSink() override { finish(); }

    static std::unique_ptr<BayerSink> open(const OutputChoice &c, const std::string &out,
                                           DenoiseResult *result) {
        // The rate comes from the run's choice, not from the source file, and falls back to 24
        // when it is not positive.
        const double fps = c.fps > 0 ? c.fps : 24.0;
        CineformWriter *writer = nullptr;
        if (cineform_writer_open(&writer, out.c_str(), c.width, c.height, 0, fps) != 0) {
            std::fprintf(stderr, "denoise_file: cannot open CineForm output '%s'\n", out.c_str());
            *result = DENOISE_ERR_OUTPUT;
            return nullptr;
        }
        auto sink = std::unique_ptr<CineFormSink>(new CineFormSink());
        // The sink takes over the writer before the buffers are allocated, so a failed allocation
        // still finishes the file through the destructor.
        sink->writer_ = writer;
        sink->w_ = c.width;
        sink->h_ = c.height;
        try {
            sink->y_.resize(std::size_t(c.width) * c.height);
            // Chroma has half the width and the full height. An odd width rounds down, as in
            // bayer_to_ycbcr422_10, and the strides in write() must follow the same rounding.
            sink->cb_.resize(std::size_t(c.width / 2) * c.height);
            sink->cr_.resize(sink->cb_.size());
        } catch (const std::bad_alloc &) {
            *result = DENOISE_ERR_ALLOC;
            return nullptr;
        }
        std::fprintf(stderr, "denoise_core: CineForm output → %s (%.3f fps)\n", out.c_str(), fps);
        return sink;
    }

    bool write(const std::uint16_t *frame, std::int32_t) override {
        bayer_to_ycbcr422_10(frame, w_, h_, y_.data(), cb_.data(), cr_.data());
        const std::uint16_t *const planes[3] = {y_.data(), cb_.data(), cr_.data()};
        const std::int32_t strides[3] = {w_, w_ / 2, w_ / 2};
        return cineform_writer_write_frame(writer_, planes, strides) == 0;
    }

    // writer_ is cleared whether or not finishing worked, so the same writer is not finished
    // twice.
    bool finish() override {
        if (!writer_) return true;
        const bool ok = cineform_writer_finish(writer_) == 0;
        writer_ = nullptr;
        return ok;
    }

  private:
    CineFormSink() = default;
    CineformWriter *writer_ = nullptr;
    int w_ = 0, h_ = 0;
    std::vector<std::uint16_t> y_, cb_, cr_;
};

}  // namespace

// Works through each row in pairs of columns, giving one luma value per pixel and one Cb and Cr
// per pair. Even rows are read as red then green, so the mosaic must start with red at the top
// left. The width must be at least 2, because column 1 is read even at the left edge.
void bayer_to_ycbcr422_10(const std::uint16_t *frame, int width, int height, std::uint16_t *yp,
                          std::uint16_t *cbp, std::uint16_t *crp) {
    // Readers deliver 16-bit samples; the conversion works on 12 bits so that
    // bright samples keep their value instead of clipping to white.
    auto at = [&](const std::uint16_t *row, int x) { return static_cast<int>(row[x] >> 4); };
    const int cw = width / 2;
    for (int r = 0; r < height; ++r) {
        const std::uint16_t *cur = frame + std::size_t(r) * width;
        const std::uint16_t *prev = r > 0 ? cur - width : cur;
        // The last row looks up instead of down. For an odd height that is still an odd row, so
        // the colours keep their places. The fallback for prev in row 0 matters only when the
        // height is 1, since even rows do not read prev directly.
        const std::uint16_t *other = r + 1 < height ? cur + width : prev;
        for (int x = 0; x < width; x += 2) {
            // With an odd width the last column has no partner and borrows the column before it,
            // which has the same place in the mosaic. For width 5, x = 4 takes x1 = 3.
            const int x1 = x + 1 < width ? x + 1 : x - 1;
            int R[2], G[2], B[2];
            if ((r & 1) == 0) {
                R[0] = at(cur, x);
                G[0] = (at(cur, x1) + at(other, x)) / 2;
                B[0] = at(other, x1);
                // At the right edge there is no further red sample, so the current one is averaged
                // with itself.
                const int next = x + 2 < width ? at(cur, x + 2) : at(cur, x);
                R[1] = (at(cur, x) + next) / 2;
                G[1] = at(cur, x1);
                // In the first pair x1 is 1 and column -1 does not exist, so the sample at x1
                // stands in for its left neighbour.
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
                // These are the BT.709 luma weights, and they sum to 1. The chroma factors are 1 /
                // (2 * (1 - 0.0722)) and 1 / (2 * (1 - 0.2126)), which bring the differences into
                // -2048..2047. Pure red at 4095 gives Y = 870, Cb = -468 and Cr = 2047.
                const int Y = static_cast<int>(0.2126f * static_cast<float>(R[p]) +
                                               0.7152f * static_cast<float>(G[p]) +
                                               0.0722f * static_cast<float>(B[p]));
                cb[p] = std::clamp(static_cast<int>(static_cast<float>(B[p] - Y) * 0.5389f), -2048,
                                   2047);
                cr[p] = std::clamp(static_cast<int>(static_cast<float>(R[p] - Y) * 0.635f), -2048,
                                   2047);
                const int col = p == 0 ? x : x1;
                // For an unpaired last column x1 points back at a pixel already written, so its
                // luma is skipped to keep the earlier value.
                if (p == 0 || x + 1 < width)
                    yp[std::size_t(r) * width + col] =
                        static_cast<std::uint16_t>(std::clamp(Y, 0, 4095) >> 2);
            }
            // An unpaired last column has no chroma slot: with width 5, cw is 2 and x / 2 is 2,
            // which would land in the next row.
            if (x / 2 < cw) {
                // Adding 4096 centres the sum of two 12-bit differences, and the shift by 3
                // averages them and drops to 10 bits. Grey gives 4096 >> 3 = 512. Two pixels of Cr
                // = 2047 give 8190 >> 3 = 1023, the top of the range, and two of -2048 give 0.
                cbp[std::size_t(r) * cw + x / 2] =
                    static_cast<std::uint16_t>((cb[0] + cb[1] + 4096) >> 3);
                crp[std::size_t(r) * cw + x / 2] =
                    static_cast<std::uint16_t>((cr[0] + cr[1] + 4096) >> 3);
            }
        }
    }
}

// Null means the sink could not be opened, with the reason in *result. Kinds other than the three
// named here end up as ProRes RAW.
std::unique_ptr<BayerSink> open_output_sink(const OutputChoice &choice, FrameSource *src,
                                            const std::string &input_path,
                                            const std::string &output_path, DenoiseResult *result) {
    switch (choice.kind) {
        case SinkKind::Braw:
            return BrawSink::open(choice, input_path, output_path, result);
        case SinkKind::CineForm:
            return CineFormSink::open(choice, output_path, result);
        case SinkKind::Dng:
            return open_dng_sink(choice, src, output_path, result);
        default:
            return open_prores_raw_sink(choice, src, input_path, output_path, result);
    }
}

// The returned pointer lies inside the reader's own path string, so it is valid only while the
// reader and its list of paths stay unchanged. A missing reader or an index outside the list gives
// the fixed name instead.
const char *dng_output_frame_name(const DngReader *reader, std::int32_t index) {
    if (!reader || index < 0 || index >= static_cast<std::int32_t>(reader->paths.size()))
        return "frame.dng";
    const std::string &p = reader->paths[static_cast<std::size_t>(index)];
    const std::size_t slash = p.rfind('/');
    // For "/a/b/0001.dng" the last slash is at 4, so the name starts at 5; a path without a slash
    // is used whole.
    return p.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::int32_t dng_write_output_frame(const DngTemplate *tmpl, const std::uint16_t *frame,
                                    std::int32_t width, std::int32_t height,
                                    const std::string &folder, const char *name, std::int32_t bits,
                                    std::int32_t cfa) {
    const std::string path = folder + "/" + name;
    return dng_write_frame(tmpl, frame, width, height, path.c_str(), bits, cfa);
}

namespace {

// Writes one DNG file per frame into a folder, named after the source frame of the same number. It
// owns the template and frees it in finish(), but only borrows the reader, which must outlive it.
class DngSink : public BayerSink {
  public:
    ~DngSink() override { finish(); }
    DngSink(DngTemplate *tmpl, const DngReader *reader, std::string folder, const OutputChoice &c)
        : tmpl_(tmpl), reader_(reader), folder_(std::move(folder)), choice_(c) {}

    // Unlike the movie sinks, this one uses the frame number, to look up the file name. It needs
    // the template, so it must not be called after finish().
    bool write(const std::uint16_t *frame, std::int32_t number) override {
        return dng_write_output_frame(tmpl_, frame, choice_.width, choice_.height, folder_,
                                      dng_output_frame_name(reader_, number),
                                      static_cast<std::int32_t>(choice_.bits),
                                      static_cast<std::int32_t>(choice_.cfa)) == 0;
    }
    // Each write() deals with its own file, so there is nothing left to close and nothing that can
    // fail. Clearing the pointer keeps the destructor's second call from passing a freed template.
    bool finish() override {
        dng_template_free(tmpl_);
        tmpl_ = nullptr;
        return true;
    }

  private:
    DngTemplate *tmpl_;
    const DngReader *reader_;
    std::string folder_;
    OutputChoice choice_;
};

}  // namespace

std::unique_ptr<BayerSink> open_dng_sink(const OutputChoice &choice, FrameSource *src,
                                         const std::string &output_path, DenoiseResult *result) {
    *result = DENOISE_ERR_OUTPUT;
    const char *first = nullptr;
    const DngReader *reader = nullptr;
    // The context is a DngReader only when the format is DNG, so the format test must come before
    // the cast. For other sources first stays null, and opening fails at the template below.
    if (src->format == INPUT_FORMAT_DNG &&
        frame_source_dng_info(src, nullptr, nullptr, &first) == 0)
        reader = static_cast<const DngReader *>(src->context);
    // A folder that already exists is accepted. Only the last level is created, so its parent must
    // be there.
    if (mkdir(output_path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "denoise_file: cannot create output folder '%s'\n",
                     output_path.c_str());
        return nullptr;
    }
    DngTemplate *tmpl = first ? dng_template_open(first) : nullptr;
    if (!tmpl) {
        std::fprintf(stderr, "denoise_file: cannot open DNG writer from template '%s'\n",
                     first ? first : "(null)");
        return nullptr;
    }
    std::fprintf(stderr, "denoise_core: DNG output → %s/ (%u-bit source, CFA=%u)\n",
                 output_path.c_str(), choice.bits, choice.cfa);
    return std::make_unique<DngSink>(tmpl, reader, output_path, choice);
}

namespace {

// Writes ProRes RAW into a MOV. open_ tracks the writer alone; the encoder lives on after finish()
// and is freed in the destructor.
class ProResRawSink : public BayerSink {
  public:
    ~ProResRawSink() override {
        finish();
        prores_raw_encoder_free(&enc_);
    }

    static std::unique_ptr<BayerSink> open(const OutputChoice &c, FrameSource *src,
                                           const std::string &in, const std::string &out,
                                           DenoiseResult *result) {
        *result = DENOISE_ERR_OUTPUT;
        auto sink = std::unique_ptr<ProResRawSink>(new ProResRawSink());
        if (mov_writer_open(&sink->writer_, out.c_str(), c.width, c.height, c.fps) != 0) {
            std::fprintf(stderr, "denoise_file: cannot open output '%s'\n", out.c_str());
            return nullptr;
        }
        sink->open_ = true;
        // Every run starts from the built-in frame header, so a clip that is
        // not ProRes RAW never carries an earlier clip's camera header.
        prores_raw_reset_header_template();
        // This must follow the reset above, which would otherwise wipe the header just taken from
        // the source. A header that cannot be read costs only a warning, and the run goes on with
        // the built-in one.
        if (src->format == INPUT_FORMAT_PRORES_RAW_MOV) {
            mov_writer_copy_metadata(&sink->writer_, in.c_str());
            if (set_frame_header_from_mov(in.c_str()) != 0)
                std::fprintf(stderr,
                             "denoise_file: warning — could not read source frame header\n");
        } else if (src->format == INPUT_FORMAT_DNG) {
            std::fprintf(stderr, "denoise_core: DNG→MOV export (%u-bit → 12-bit ProRes RAW)\n",
                         c.bits);
        }
        // The file is already open at this point, so a failure here or in the allocation below
        // closes it through the destructor.
        if (prores_raw_encoder_init(&sink->enc_, c.width, c.height) != 0) {
            std::fprintf(stderr, "denoise_file: cannot open output '%s'\n", out.c_str());
            return nullptr;
        }
        try {
            sink->encoded_.resize(prores_raw_max_frame_size(c.width, c.height));
        } catch (const std::bad_alloc &) {
            *result = DENOISE_ERR_ALLOC;
            return nullptr;
        }
        return sink;
    }

    // The 16-bit frame goes to the encoder as it is, without the shift BrawSink needs. The
    // buffer's size is passed as the limit, and a result below 1 leaves the movie without this
    // frame and returns false.
    bool write(const std::uint16_t *frame, std::int32_t) override {
        const std::int64_t size =
            prores_raw_encoder_encode(&enc_, frame, encoded_.data(), encoded_.size());
        if (size < 1) return false;
        return mov_writer_write_frame(&writer_, encoded_.data(),
                                      static_cast<std::uint32_t>(size)) == 0;
    }

    // Clearing open_ before closing means the writer is closed once, even if that fails; the
    // destructor's later call then returns true.
    bool finish() override {
        if (!open_) return true;
        open_ = false;
        return mov_writer_close(&writer_) == 0;
    }

  private:
    ProResRawSink() = default;
    MovWriter writer_;
    ProresRawEncoder enc_;
    bool open_ = false;
    std::vector<std::uint8_t> encoded_;
};

}  // namespace

// Gives callers outside this file a way to the class, which the unnamed namespace hides from them.
std::unique_ptr<BayerSink> open_prores_raw_sink(const OutputChoice &choice, FrameSource *src,
                                                const std::string &input_path,
                                                const std::string &output_path,
                                                DenoiseResult *result) {
    return ProResRawSink::open(choice, src, input_path, output_path, result);
}

// Wraps one already encoded frame in a movie of its own. Returns 0 on success, -2 if the file
// cannot be opened and -4 if writing or closing fails. The size is narrowed to 32 bits, so it must
// be below 4 GiB.
std::int32_t write_preview_movie(const char *path, const char *source_mov, std::int32_t width,
                                 std::int32_t height, float fps, const std::uint8_t *frame,
                                 std::size_t size) {
    MovWriter writer;
    if (mov_writer_open(&writer, path, static_cast<std::uint32_t>(width),
                        static_cast<std::uint32_t>(height), fps) != 0)
        return -2;
    if (source_mov) mov_writer_copy_metadata(&writer, source_mov);
    std::int32_t rc =
        mov_writer_write_frame(&writer, frame, static_cast<std::uint32_t>(size)) == 0 ? 0 : -4;
    // The writer is closed even after a failed write, and a failed close turns an otherwise good
    // result into -4.
    if (mov_writer_close(&writer) != 0 && rc == 0) rc = -4;
    return rc;
}
