#include "app/engine/Remux.h"

#include "core/formats/io/staged_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr std::uint32_t kTimecodeTag = MKTAG('t', 'm', 'c', 'd');
// How far the timecode sample may lie from the start of the file.
constexpr int kMaxPacketsBeforeTimecode = 100000;

struct Input {
    AVFormatContext *ctx = nullptr;
    ~Input() { avformat_close_input(&ctx); }
    bool open(const std::string &path) {
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return false;
        return avformat_find_stream_info(ctx, nullptr) >= 0;
    }
    // Reads the next packet of stream index (the others are discarded).
    bool next(int index, AVPacket *pkt) {
        while (av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == index) return true;
            av_packet_unref(pkt);
        }
        return false;
    }
    void only(std::initializer_list<int> keep) {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            bool kept = false;
            for (int k : keep) kept = kept || static_cast<int>(i) == k;
            ctx->streams[i]->discard = kept ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
    }
};

struct Output {
    AVFormatContext *ctx = nullptr;
    bool fileOpen = false;
    ~Output() {
        if (fileOpen) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};

struct Packet {
    AVPacket *p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

bool validRate(AVRational r) {
    return r.num > 0 && r.den > 0 && std::isfinite(av_q2d(r));
}

// A stream copy of in's parameters, keeping its tag where the container
// does not name another for the codec (so our own video tag stays).
AVStream *copyStream(AVFormatContext *out, const AVStream *in) {
    AVStream *st = avformat_new_stream(out, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) return nullptr;
    const AVCodecTag *const *tags = out->oformat->codec_tag;
    unsigned int other = 0;
    const bool keepTag = !tags ||
                         av_codec_get_id(tags, in->codecpar->codec_tag) == in->codecpar->codec_id ||
                         !av_codec_get_tag2(tags, in->codecpar->codec_id, &other);
    st->codecpar->codec_tag = keepTag ? in->codecpar->codec_tag : 0;
    st->time_base = in->time_base;
    st->avg_frame_rate = in->avg_frame_rate;
    st->r_frame_rate = in->r_frame_rate;
    return st;
}

// ---- the sample description, put back as the core wrote it ----

std::uint32_t be32(const QByteArray &b, qint64 at) {
    const auto *p = reinterpret_cast<const unsigned char *>(b.constData() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

struct Span {
    qint64 start = -1, size = 0, header = 8;
};

// The child atom of type inside [begin, end) of b; start -1 when absent.
Span findAtom(const QByteArray &b, qint64 begin, qint64 end, std::uint32_t type) {
    qint64 at = begin;
    while (at + 8 <= end) {
        qint64 size = be32(b, at);
        qint64 header = 8;
        if (size == 1) {
            if (at + 16 > end) break;
            size = (qint64(be32(b, at + 8)) << 32) | be32(b, at + 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (size < header || at + size > end) break;
        if (be32(b, at + 4) == type) return {at, size, header};
        at += size;
    }
    return {};
}

Span findPath(const QByteArray &b, Span parent, std::initializer_list<std::uint32_t> path) {
    Span cur = parent;
    for (std::uint32_t t : path) {
        cur = findAtom(b, cur.start + cur.header, cur.start + cur.size, t);
        if (cur.start < 0) return {};
    }
    return cur;
}

// The atoms from the moov down to the first video track's stsd (moov,
// trak, mdia, minf, stbl, stsd) in a moov held in b; empty when absent.
std::vector<Span> videoDescription(const QByteArray &b) {
    const Span moov{0, b.size(), 8};
    qint64 at = moov.header;
    while (true) {
        const Span trak = findAtom(b, at, b.size(), MKBETAG('t', 'r', 'a', 'k'));
        if (trak.start < 0) return {};
        const Span mdia = findPath(b, trak, {MKBETAG('m', 'd', 'i', 'a')});
        const Span hdlr =
            mdia.start >= 0 ? findPath(b, mdia, {MKBETAG('h', 'd', 'l', 'r')}) : Span{};
        if (hdlr.start >= 0 && hdlr.size >= hdlr.header + 12 &&
            be32(b, hdlr.start + hdlr.header + 8) == MKBETAG('v', 'i', 'd', 'e')) {
            const Span minf = findPath(b, mdia, {MKBETAG('m', 'i', 'n', 'f')});
            const Span stbl =
                minf.start >= 0 ? findPath(b, minf, {MKBETAG('s', 't', 'b', 'l')}) : Span{};
            const Span stsd =
                stbl.start >= 0 ? findPath(b, stbl, {MKBETAG('s', 't', 's', 'd')}) : Span{};
            if (stsd.start < 0) return {};
            return {moov, trak, mdia, minf, stbl, stsd};
        }
        at = trak.start + trak.size;
    }
}

void putSize(QByteArray &b, const Span &atom, qint64 size) {
    auto *p = reinterpret_cast<unsigned char *>(b.data() + atom.start);
    if (atom.header == 16) {
        for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    } else {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    }
}

// The top-level moov of a movie file: its offset and bytes.
bool readMoov(QFile &f, qint64 *offset, QByteArray *bytes) {
    qint64 at = 0;
    const qint64 fileSize = f.size();
    while (at + 8 <= fileSize) {
        if (!f.seek(at)) return false;
        const QByteArray head = f.read(16);
        if (head.size() < 8) return false;
        qint64 size = be32(head, 0);
        if (size == 1 && head.size() == 16)
            size = (qint64(be32(head, 8)) << 32) | be32(head, 12);
        else if (size == 0)
            size = fileSize - at;
        if (size < 8 || at + size > fileSize) return false;
        if (be32(head, 4) == MKBETAG('m', 'o', 'o', 'v')) {
            // A movie atom is metadata: far below this bound for any clip.
            if (size > (qint64(1) << 30) || !f.seek(at)) return false;
            *bytes = f.read(size);
            *offset = at;
            return bytes->size() == size;
        }
        at += size;
    }
    return false;
}

// Puts the core's video sample description back into the new movie: the
// muxer writes its own (vendor, quality and compressor name rewritten, and
// extension atoms such as the pixel aspect dropped). The movie atom is the
// last atom of the new file, so it can grow or shrink without moving any
// sample. False when the two cannot be made identical.
bool restoreVideoDescription(const QString &original, const QString &rewritten) {
    QFile a(original), b(rewritten);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadWrite)) return false;
    qint64 offA = 0, offB = 0;
    QByteArray moovA, moovB;
    if (!readMoov(a, &offA, &moovA) || !readMoov(b, &offB, &moovB)) return false;
    const std::vector<Span> pa = videoDescription(moovA), pb = videoDescription(moovB);
    if (pa.empty() || pb.empty()) return false;
    const QByteArray want = moovA.mid(pa.back().start, pa.back().size);
    if (moovB.mid(pb.back().start, pb.back().size) == want) return true;
    if (offB + moovB.size() != b.size() || pb.front().header != 8) return false;
    const qint64 delta = want.size() - pb.back().size;
    QByteArray moov = moovB;
    moov.replace(pb.back().start, pb.back().size, want);
    for (std::size_t i = 0; i + 1 < pb.size(); ++i) {
        const qint64 size = pb[i].size + delta;
        if (pb[i].header == 8 && size > 0xffffffffLL) return false;
        putSize(moov, pb[i], size);
    }
    return b.seek(offB) && b.write(moov) == moov.size() && b.resize(offB + moov.size()) &&
           b.flush();
}

// ---- the new movie ----

struct Plan {
    std::string output, source, temporary;
    std::function<bool()> stop;
    int outVideo = -1, srcAudio = -1, srcTimecode = -1;
    double offsetSeconds = 0;
    double durationSeconds = 0;
};

// Writes the new movie to plan.temporary: 0, kStoppedWriting when
// plan.stop asked to end, or the library's negative error code.
constexpr int kStoppedWriting = 1;

int writeMovie(const Plan &plan, Input &video, Input &source) {
    Output out;
    if (avformat_alloc_output_context2(&out.ctx, nullptr, "mov", plan.temporary.c_str()) < 0 ||
        !out.ctx)
        return AVERROR(ENOMEM);
    AVStream *inV = video.ctx->streams[plan.outVideo];
    AVStream *ov = copyStream(out.ctx, inV);
    if (!ov) return AVERROR(ENOMEM);
    AVStream *inA = plan.srcAudio >= 0 ? source.ctx->streams[plan.srcAudio] : nullptr;
    AVStream *inT = plan.srcTimecode >= 0 ? source.ctx->streams[plan.srcTimecode] : nullptr;
    AVStream *oa = inA ? copyStream(out.ctx, inA) : nullptr;
    AVStream *ot = inT ? copyStream(out.ctx, inT) : nullptr;
    // A track that cannot be added is left out; the video alone still goes.
    if (inA && !oa) inA = nullptr;
    if (inT && !ot) inT = nullptr;

    // The timecode sample: the frame number at the trim start.
    Packet tc;
    bool haveTc = false;
    if (inT) {
        Input first;
        if (first.open(plan.source)) {
            first.only({plan.srcTimecode});
            int guard = 0;
            while (guard++ < kMaxPacketsBeforeTimecode && av_read_frame(first.ctx, tc.p) >= 0) {
                if (tc.p->stream_index == plan.srcTimecode) {
                    haveTc = tc.p->size >= 4;
                    break;
                }
                av_packet_unref(tc.p);
            }
        }
        if (haveTc) {
            const AVRational rate =
                validRate(inT->avg_frame_rate) ? inT->avg_frame_rate : AVRational{30, 1};
            const auto advance =
                static_cast<std::uint32_t>(std::llround(plan.offsetSeconds * av_q2d(rate)));
            if (const int rc = av_packet_make_writable(tc.p); rc < 0) return rc;
            std::uint8_t *d = tc.p->data;
            const std::uint32_t frame = ((std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) |
                                         (std::uint32_t(d[2]) << 8) | d[3]) +
                                        advance;
            d[0] = std::uint8_t(frame >> 24);
            d[1] = std::uint8_t(frame >> 16);
            d[2] = std::uint8_t(frame >> 8);
            d[3] = std::uint8_t(frame);
        }
    }

    if (const int rc = avio_open(&out.ctx->pb, plan.temporary.c_str(), AVIO_FLAG_WRITE); rc < 0)
        return rc;
    out.fileOpen = true;
    if (const int rc = avformat_write_header(out.ctx, nullptr); rc < 0) return rc;

    const int vIndex = ov->index;
    if (haveTc) {
        tc.p->stream_index = ot->index;
        tc.p->pts = tc.p->dts = 0;
        tc.p->duration = av_rescale_q(
            static_cast<std::int64_t>(std::llround(plan.durationSeconds * AV_TIME_BASE)),
            AV_TIME_BASE_Q, ot->time_base);
        tc.p->pos = -1;
        if (const int rc = av_write_frame(out.ctx, tc.p); rc < 0) return rc;
    }

    // Audio from the trim offset for the output's duration; uncompressed
    // audio is cut to the sample, other codecs to whole packets.
    const AVCodecParameters *apar = inA ? inA->codecpar : nullptr;
    // Bytes of one sample of every channel of uncompressed audio; 0 otherwise.
    const int frameBytes =
        apar && apar->sample_rate > 0 && av_get_bits_per_sample(apar->codec_id) > 0
            ? (apar->block_align > 0
                   ? apar->block_align
                   : av_get_bits_per_sample(apar->codec_id) / 8 * apar->ch_layout.nb_channels)
            : 0;
    const bool pcm = frameBytes > 0;
    const AVRational sampleTb{1, apar && apar->sample_rate > 0 ? apar->sample_rate : 1};
    std::int64_t s0 = 0, s1 = 0;  // window in the audio's own time base
    if (inA) {
        const AVRational tb = pcm ? sampleTb : inA->time_base;
        s0 = av_rescale_q(std::llround(plan.offsetSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, tb);
        s1 = s0 +
             av_rescale_q(std::llround(plan.durationSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, tb);
        source.only({plan.srcAudio});
        if (plan.offsetSeconds > 0)
            av_seek_frame(source.ctx, plan.srcAudio,
                          av_rescale_q(std::llround(plan.offsetSeconds * AV_TIME_BASE),
                                       AV_TIME_BASE_Q, inA->time_base),
                          AVSEEK_FLAG_BACKWARD);
    }
    // The next audio packet inside the window, retimed to start at 0; false
    // at the end of the window or the stream.
    Packet a;
    bool audioDone = !inA;
    auto nextAudio = [&]() -> bool {
        while (!audioDone) {
            av_packet_unref(a.p);
            if (!source.next(plan.srcAudio, a.p)) break;
            if (a.p->pts == AV_NOPTS_VALUE) continue;
            if (pcm) {
                const std::int64_t start = av_rescale_q(a.p->pts, inA->time_base, sampleTb);
                const std::int64_t n = a.p->size / frameBytes;
                const std::int64_t from = std::max(start, s0), to = std::min(start + n, s1);
                if (start >= s1) break;
                if (to <= from) continue;
                const std::int64_t skip = (from - start) * frameBytes;
                const std::int64_t keep = (to - from) * frameBytes;
                if (skip > 0 || keep < a.p->size) {
                    if (av_packet_make_writable(a.p) < 0) break;
                    std::memmove(a.p->data, a.p->data + skip, static_cast<std::size_t>(keep));
                    av_shrink_packet(a.p, static_cast<int>(keep));
                }
                a.p->pts = a.p->dts = av_rescale_q(from - s0, sampleTb, oa->time_base);
                a.p->duration = av_rescale_q(to - from, sampleTb, oa->time_base);
            } else {
                if (a.p->pts >= s1) break;
                if (a.p->pts < s0) continue;
                const std::int64_t shift = s0;
                a.p->pts = av_rescale_q(a.p->pts - shift, inA->time_base, oa->time_base);
                a.p->dts = a.p->dts == AV_NOPTS_VALUE
                               ? a.p->pts
                               : av_rescale_q(a.p->dts - shift, inA->time_base, oa->time_base);
                a.p->duration = av_rescale_q(a.p->duration, inA->time_base, oa->time_base);
            }
            a.p->stream_index = oa->index;
            a.p->pos = -1;
            return true;
        }
        audioDone = true;
        return false;
    };

    // Video and audio written in time order, so the movie plays from disk.
    Packet v;
    video.only({plan.outVideo});
    bool haveV = video.next(plan.outVideo, v.p);
    bool haveA = nextAudio();
    while (haveV || haveA) {
        if (plan.stop && plan.stop()) return kStoppedWriting;
        bool takeVideo = haveV;
        if (haveV && haveA) {
            const std::int64_t vt = v.p->dts != AV_NOPTS_VALUE ? v.p->dts : v.p->pts;
            takeVideo = av_compare_ts(vt, inV->time_base, a.p->dts, oa->time_base) <= 0;
        }
        if (takeVideo) {
            av_packet_rescale_ts(v.p, inV->time_base, ov->time_base);
            v.p->stream_index = vIndex;
            v.p->pos = -1;
            if (const int rc = av_write_frame(out.ctx, v.p); rc < 0) return rc;
            av_packet_unref(v.p);
            haveV = video.next(plan.outVideo, v.p);
        } else {
            if (const int rc = av_write_frame(out.ctx, a.p); rc < 0) return rc;
            haveA = nextAudio();
        }
    }
    if (const int rc = av_write_trailer(out.ctx); rc < 0) return rc;
    out.fileOpen = false;
    return avio_closep(&out.ctx->pb);
}

}  // namespace

RemuxOutcome remuxAudioAndTimecode(const QString &output, const QString &source,
                                   std::int32_t startFrame, const RemuxOptions &options) {
    // The remux reports nothing: its outcome is the file. The library's own
    // notes (an unknown video codec it copies untouched, for one) would read
    // as errors. Nothing else in the program logs through it.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    Plan plan;
    plan.output = QFileInfo(output).absoluteFilePath().toStdString();
    plan.source = QFileInfo(source).absoluteFilePath().toStdString();

    Input src;
    if (!src.open(plan.source)) return RemuxOutcome::SourceUnreadable;
    int srcVideo = -1;
    for (unsigned i = 0; i < src.ctx->nb_streams; ++i) {
        const AVStream *st = src.ctx->streams[i];
        const AVCodecParameters *par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && plan.srcAudio < 0)
            plan.srcAudio = static_cast<int>(i);
        else if (par->codec_type == AVMEDIA_TYPE_DATA && par->codec_tag == kTimecodeTag &&
                 plan.srcTimecode < 0)
            plan.srcTimecode = static_cast<int>(i);
        else if (par->codec_type == AVMEDIA_TYPE_VIDEO && srcVideo < 0 &&
                 !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            srcVideo = static_cast<int>(i);
    }
    if (plan.srcAudio < 0 && plan.srcTimecode < 0) return RemuxOutcome::NothingToCarry;

    Input video;
    if (!QFileInfo(output).isFile() || !video.open(plan.output)) return RemuxOutcome::NoVideo;
    for (unsigned i = 0; i < video.ctx->nb_streams && plan.outVideo < 0; ++i)
        if (video.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            plan.outVideo = static_cast<int>(i);
    if (plan.outVideo < 0) return RemuxOutcome::NoVideo;
    const AVStream *outV = video.ctx->streams[plan.outVideo];
    plan.durationSeconds = outV->duration > 0 ? outV->duration * av_q2d(outV->time_base)
                           : video.ctx->duration > 0
                               ? static_cast<double>(video.ctx->duration) / AV_TIME_BASE
                               : 0;
    if (!(plan.durationSeconds > 0)) return RemuxOutcome::NoVideo;

    // The trim start on the source's clock; 30 frames a second where the
    // source gives no usable rate.
    double fps = 30;
    if (srcVideo >= 0) {
        const AVStream *st = src.ctx->streams[srcVideo];
        const AVRational r = validRate(st->avg_frame_rate) ? st->avg_frame_rate : st->r_frame_rate;
        if (validRate(r)) fps = av_q2d(r);
    }
    plan.offsetSeconds = startFrame > 0 ? startFrame / fps : 0;

    // Staged like every output: a process killed while it writes leaves a
    // temporary the next run to this output removes.
    StagedOutput stage;
    QString temporary;
    if (options.temporaryPath) {
        temporary = options.temporaryPath(output);
    } else {
        if (!stage.create(plan.output, StageKind::File)) {
            if (options.failure) *options.failure = std::strerror(errno);
            return RemuxOutcome::WriteFailed;
        }
        temporary = QString::fromStdString(stage.path());
    }
    plan.temporary = temporary.toStdString();
    plan.stop = options.stop;
    const int rc = writeMovie(plan, video, src);
    if (rc == kStoppedWriting) {
        QFile::remove(temporary);
        return RemuxOutcome::Stopped;
    }
    std::string failure;
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        failure = text;
    } else if (!restoreVideoDescription(QString::fromStdString(plan.output), temporary)) {
        failure = "the new movie's video description could not be written";
    } else if (std::rename(plan.temporary.c_str(), plan.output.c_str()) != 0) {
        // One step: the output is either the old movie or the new one, never gone.
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        QFile::remove(temporary);
        if (options.failure) *options.failure = failure;
        return RemuxOutcome::WriteFailed;
    }
    return RemuxOutcome::Replaced;
}
