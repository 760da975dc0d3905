/*
 * Turns planar RGB frames into 10-bit Y'CbCr, encodes them as ProRes 4444 and muxes them into a
 * QuickTime file. create() sets up muxer, encoder and a reusable frame, and writes the header;
 * appendFrame() converts into that frame and sends it through Impl::encode, which also does the
 * final flush. finish() must be called to complete the movie: destruction alone frees everything
 * but writes no trailer. The writer has no lock, and its calls share the frame, packet and frame
 * counter, so they must come one at a time.
 */
#include "platform/prores444_writer.h"

#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "platform/messages.h"

namespace {

std::string av_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// 16-bit RGB (0..65535 for 0..1) to 10-bit BT.2020 non-constant-luminance
// Y'CbCr in video range, the levels the colour tags announce:
//   Y' = 0.2627 R + 0.6780 G + 0.0593 B,
//   Y = 64 + 876 Y',  Cb = 512 + 896 (B - Y') / 1.8814,  Cr = 512 + 896 (R - Y') / 1.4746.
// Computed here rather than by a generic scaler, whose fixed-point path
// brightens video-range output by a few codes.
struct YcbcrRows {
    // Weights of R, G and B for each output component, already scaled from 16-bit input to 10-bit
    // codes so that convert() only multiplies and adds.
    float y[3], cb[3], cr[3];

    YcbcrRows() {
        constexpr double kr = 0.2627, kb = 0.0593, kg = 1.0 - kr - kb, unit = 65535.0;
        // B - Y' spans ±(1 - kb) = ±0.9407; dividing by twice that gives ±0.5, and 896 makes it
        // ±448, so Cb runs from 64 to 960 around 512. The next line does the same for Cr.
        const double sb = 896.0 / (2.0 * (1.0 - kb)) / unit;
        const double sr = 896.0 / (2.0 * (1.0 - kr)) / unit;
        const double ys = 876.0 / unit;
        // The first row sums to 876 / 65535, so white gives 64 + 876 = 940. The other two sum to
        // zero, which keeps every grey at 512 in both chroma planes.
        const double m[3][3] = {{kr * ys, kg * ys, kb * ys},
                                {-kr * sb, -kg * sb, (1.0 - kb) * sb},
                                {(1.0 - kr) * sr, -kg * sr, -kb * sr}};
        for (int c = 0; c < 3; ++c) {
            y[c] = static_cast<float>(m[0][c]);
            cb[c] = static_cast<float>(m[1][c]);
            cr[c] = static_cast<float>(m[2][c]);
        }
    }

    // Rounds to nearest by adding a half and truncating: 940.7 becomes 941.2, then 941. Clamping
    // comes first because a negative float has no valid conversion to an unsigned type; the top,
    // 1023.5, still truncates to 1023.
    static std::uint16_t code(float v) {
        return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 1023.0f) + 0.5f);
    }

    // One row of n pixels.
    void convert(const std::uint16_t *r, const std::uint16_t *g, const std::uint16_t *b,
                 std::size_t n, std::uint16_t *oy, std::uint16_t *ocb, std::uint16_t *ocr) const {
        for (std::size_t i = 0; i < n; ++i) {
            const float R = r[i], G = g[i], B = b[i];
            oy[i] = code(64.0f + y[0] * R + y[1] * G + y[2] * B);
            ocb[i] = code(512.0f + cb[0] * R + cb[1] * G + cb[2] * B);
            ocr[i] = code(512.0f + cr[0] * R + cr[1] * G + cr[2] * B);
        }
    }
};

const YcbcrRows &bt2020_video_range() {
    static const YcbcrRows rows;
    return rows;
}

}  // namespace

// Owns the FFmpeg objects, except stream, which belongs to fmt and goes with it.
struct ProRes444Writer::Impl {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *stream = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    bool header_written = false;

    // Also runs on a half-built writer when create() gives up: the free calls accept null. The
    // file is closed first because freeing the format context does not close it.
    ~Impl() {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&enc);
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }

    // Sends a frame (or null to flush) and writes every packet that comes out.
    int encode(AVFrame *f) {
        int rc = avcodec_send_frame(enc, f);
        if (rc < 0) return rc;
        for (;;) {
            rc = avcodec_receive_packet(enc, pkt);
            // EAGAIN means the encoder wants another frame, EOF that the flush is complete; both
            // are normal ends. Draining this far leaves the encoder ready for the next send.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
            if (rc < 0) return rc;
            // The muxer may replace the stream's time base when it writes the header. With 1/24 in
            // the encoder and 1/24000 in the stream, timestamp 5 becomes 5000.
            av_packet_rescale_ts(pkt, enc->time_base, stream->time_base);
            pkt->stream_index = stream->index;
            rc = av_interleaved_write_frame(fmt, pkt);
            av_packet_unref(pkt);
            if (rc < 0) return rc;
        }
    }
};

std::unique_ptr<ProRes444Writer> ProRes444Writer::create(const std::string &path,
                                                         std::int64_t width, std::int64_t height,
                                                         int num, int den) {
    std::unique_ptr<ProRes444Writer> w(new ProRes444Writer());
    w->width_ = width;
    w->height_ = height;
    w->impl_ = std::make_unique<Impl>();
    Impl &m = *w->impl_;
    // Comes before the argument checks, so a call refused for its size or rate also removes a
    // movie already at this path.
    unlink(path.c_str());

    // The upper bound also keeps the later narrowing to int exact.
    if (width < 1 || height < 1 || width > 16384 || height > 16384) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot create the movie: invalid size %lldx%lld",
                           static_cast<long long>(width), static_cast<long long>(height));
        return nullptr;
    }
    if (num < 1 || den < 1) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot create the movie: invalid frame rate");
        return nullptr;
    }
    int rc = avformat_alloc_output_context2(&m.fmt, nullptr, "mov", path.c_str());
    const AVCodec *codec = avcodec_find_encoder_by_name("prores_ks");
    if (rc < 0 || !m.fmt || !codec) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot create the movie: %s",
                           codec ? av_error(rc).c_str() : "no ProRes encoder");
        return nullptr;
    }
    m.stream = avformat_new_stream(m.fmt, nullptr);
    m.enc = avcodec_alloc_context3(codec);
    m.frame = av_frame_alloc();
    m.pkt = av_packet_alloc();
    if (!m.stream || !m.enc || !m.frame || !m.pkt) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot create the movie: out of memory");
        return nullptr;
    }
    m.enc->width = static_cast<int>(width);
    m.enc->height = static_cast<int>(height);
    m.enc->pix_fmt = AV_PIX_FMT_YUV444P10LE;
    // One tick is one frame, so a frame's index serves as its timestamp: 30000/1001 frames per
    // second gives ticks of 1001/30000 s.
    m.enc->time_base = AVRational{den, num};
    m.enc->framerate = AVRational{num, den};
    m.enc->profile = FF_PROFILE_PRORES_4444;
    // Wide-gamut linear light, as the colour tags of the movie say.
    m.enc->color_primaries = AVCOL_PRI_SMPTE432;
    m.enc->color_trc = AVCOL_TRC_LINEAR;
    // These two tags describe the matrix and the levels YcbcrRows applies; change them only
    // together with it, or players will decode wrong colours.
    m.enc->colorspace = AVCOL_SPC_BT2020_NCL;
    m.enc->color_range = AVCOL_RANGE_MPEG;
    m.enc->codec_tag = MKTAG('a', 'p', '4', 'h');
    // Must be set before the encoder is opened, since it decides where codec headers go.
    if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(m.enc->priv_data, "vendor", "apl0", 0);
    // The encoder picks its own profile (and says so on the console) unless told.
    av_opt_set(m.enc->priv_data, "profile", "4444", 0);
    // The parameters are copied after opening, so the stream also receives what the encoder fills
    // in itself.
    if ((rc = avcodec_open2(m.enc, codec, nullptr)) < 0 ||
        (rc = avcodec_parameters_from_context(m.stream->codecpar, m.enc)) < 0) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot create the movie: %s", av_error(rc).c_str());
        return nullptr;
    }
    m.stream->time_base = m.enc->time_base;
    m.stream->avg_frame_rate = m.enc->framerate;
    // The encoder writes the colour tags of each frame into its header.
    m.frame->color_primaries = m.enc->color_primaries;
    m.frame->color_trc = m.enc->color_trc;
    m.frame->colorspace = m.enc->colorspace;
    m.frame->color_range = m.enc->color_range;
    m.frame->format = AV_PIX_FMT_YUV444P10LE;
    m.frame->width = m.enc->width;
    m.frame->height = m.enc->height;
    // Needs the format and size set above. Alignment 0 lets FFmpeg choose, so a row may be longer
    // than its samples.
    if ((rc = av_frame_get_buffer(m.frame, 0)) < 0 ||
        (rc = avio_open(&m.fmt->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot create the movie: %s", av_error(rc).c_str());
        return nullptr;
    }
    AVDictionary *opts = nullptr;
    // Asks the muxer to store the stream's colour tags in the movie's colr atom.
    av_dict_set(&opts, "movflags", "+write_colr", 0);
    rc = avformat_write_header(m.fmt, &opts);
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (rc < 0) {
        PLATFORM_LOG_ERROR("ProRes444Writer: cannot write the movie's header: %s",
                           av_error(rc).c_str());
        return nullptr;
    }
    m.header_written = true;
    PLATFORM_LOG_INFO("ProRes444Writer: initialized %lld×%lld ProRes 4444 → %s",
                      static_cast<long long>(width), static_cast<long long>(height), path.c_str());
    return w;
}

ProRes444Writer::~ProRes444Writer() = default;

bool ProRes444Writer::appendFrame(const std::uint16_t *rgb) {
    Impl &m = *impl_;
    if (finished_ || !rgb) return false;
    // The encoder may still hold a reference to the last frame's buffer; in that case this
    // supplies a fresh one instead of letting the new rows overwrite it.
    int rc = av_frame_make_writable(m.frame);
    if (rc < 0) {
        PLATFORM_LOG_ERROR("ProRes444Writer: no frame buffer for frame %lld: %s",
                           static_cast<long long>(frame_index_), av_error(rc).c_str());
        return false;
    }
    const std::size_t w = static_cast<std::size_t>(width_);
    // Samples in one plane; rgb must hold three. At 1920 x 1080, G starts at sample 2073600 and B
    // at 4147200.
    const std::size_t plane = w * static_cast<std::size_t>(height_);
    const YcbcrRows &rows = bt2020_video_range();
    const auto out_row = [&](int p, std::size_t y) {
        // linesize counts bytes, padding included, so the offset is applied to the byte pointer
        // before the cast.
        return reinterpret_cast<std::uint16_t *>(m.frame->data[p] + static_cast<std::ptrdiff_t>(y) *
                                                                        m.frame->linesize[p]);
    };
    // Each row reads and writes only its own samples, so how the rows are split among threads does
    // not affect the picture.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(height_), 8),
                      [&](const tbb::blocked_range<std::size_t> &r) {
                          for (std::size_t y = r.begin(); y < r.end(); ++y) {
                              const std::uint16_t *R = rgb + y * w;
                              rows.convert(R, R + plane, R + 2 * plane, w, out_row(0, y),
                                           out_row(1, y), out_row(2, y));
                          }
                      });
    m.frame->pts = frame_index_;
    if ((rc = m.encode(m.frame)) < 0) {
        PLATFORM_LOG_ERROR("ProRes444Writer: append failed at frame %lld: %s",
                           static_cast<long long>(frame_index_), av_error(rc).c_str());
        return false;
    }
    // Advances only on success, so after a failure the next frame takes the same timestamp and the
    // count stays that of accepted frames.
    ++frame_index_;
    return true;
}

bool ProRes444Writer::finish() {
    Impl &m = *impl_;
    if (finished_) return false;
    // Set before the work, so a failed finish cannot be repeated and no frame can follow the
    // flush.
    finished_ = true;
    // The encoder's remaining packets must be in the file before the trailer, which indexes them.
    int rc = m.encode(nullptr);
    if (rc >= 0) rc = av_write_trailer(m.fmt);
    if (rc >= 0 && m.fmt->pb) {
        avio_flush(m.fmt->pb);
        // Writes are buffered and a failure, such as a full disk, is remembered in the context. It
        // is read after the flush and before closing, which frees the context; the first error
        // found is the one reported.
        if (m.fmt->pb->error < 0) rc = m.fmt->pb->error;
        const int close_rc = avio_closep(&m.fmt->pb);
        if (rc >= 0 && close_rc < 0) rc = close_rc;
    }
    if (rc < 0) {
        PLATFORM_LOG_ERROR("ProRes444Writer: finalize failed: %s", av_error(rc).c_str());
        return false;
    }
    PLATFORM_LOG_INFO("ProRes444Writer: wrote %lld frames successfully",
                      static_cast<long long>(frame_index_));
    return true;
}
