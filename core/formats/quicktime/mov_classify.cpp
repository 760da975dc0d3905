/*
 * Works out from a QuickTime file's atoms which raw format it holds, which codec its video track
 * uses and whether it was cut short before its index. Each public function that takes a path opens
 * the file itself, and they share no state. Format detection runs from quick tag scans at both
 * ends of the file, through a scan of the start of the index, to reading each track's sample
 * description. It has no error result: whatever is not recognised comes out as ProRes RAW.
 */
#include "core/formats/quicktime/mov_classify.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"

namespace {

constexpr std::uint64_t kScanWindow = 65536;
// Bounds how much of the index is read into memory for the tag scan; a larger one is scanned in
// its first 512 KiB only.
constexpr std::uint64_t kMoovScanLimit = 524288;

// Matches at any byte offset, with no regard to atom boundaries, so a hit shows that the letters
// occur and not that they are a codec field.
bool contains(const std::vector<std::uint8_t> &buf, std::string_view tag) {
    return std::search(buf.begin(), buf.end(), tag.begin(), tag.end()) != buf.end();
}

// Half-open file offsets: end is the first byte past the range.
struct ByteRange {
    std::uint64_t begin, end;
};

// The payloads of the file's top-level media-data atoms: compressed frames,
// whose bytes spell any four-letter tag now and then by chance (a denoised
// ProRes RAW movie of ours once held "CFHD" in its first frame).
std::vector<ByteRange> media_data(const InputFile &f) {
    std::vector<ByteRange> out;
    QtAtomIter top(f, 0, f.size());
    QtAtom a;
    while (top.next(&a))
        if (a.type == fourcc("mdat")) out.push_back({a.payload(), a.end()});
    return out;
}

// Whether the tag lies in [off, off + n) outside the media data.
bool scan_range(const InputFile &f, std::uint64_t off, std::uint64_t n, std::string_view tag,
                const std::vector<ByteRange> &media = {}) {
    std::vector<std::uint8_t> buf;
    // A failed read counts as tag not found, so the caller moves on to its next test.
    if (!f.read_vec(off, n, &buf)) return false;
    for (const ByteRange &m : media) {
        // Clips the media range to the window. For a window at 134464 of 65536 bytes and media
        // from 1000 to 150000, b is 134464 and e is 150000, so buffer bytes 0 to 15535 are zeroed.
        // Zeroing keeps the other bytes in place, so no tag can form across a gap.
        const std::uint64_t b = std::max(m.begin, off), e = std::min(m.end, off + buf.size());
        if (b < e)
            std::fill(buf.begin() + static_cast<std::ptrdiff_t>(b - off),
                      buf.begin() + static_cast<std::ptrdiff_t>(e - off), std::uint8_t{0});
    }
    return contains(buf, tag);
}

// The sample-entry code of each track's first sample description: the codec
// of that track, wherever it lies in the movie.
InputFormat classify_by_sample_entries(const InputFile &f, const QtAtom &moov) {
    QtAtomIter tracks(f, moov);
    QtAtom trak;
    while (tracks.next(&trak)) {
        if (trak.type != fourcc("trak")) continue;
        QtAtom stsd;
        if (!qt_find_path_in(
                f, trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("stsd")}, &stsd))
            continue;
        // The payload opens with version and flags, then the entry count at byte 4; the first
        // entry follows with its size at 8 and its codec code at 12.
        std::uint8_t entry[16];
        if (stsd.payload_size() < 16 || !f.read_at(stsd.payload(), entry, 16)) continue;
        // With no entries, the bytes at 12 would not be a codec code.
        if (be_load_u32(entry + 4) == 0) continue;
        std::uint32_t codec = be_load_u32(entry + 12);
        if (codec == fourcc("CFHD")) return INPUT_FORMAT_CINEFORM;
        if (codec == fourcc("zraw")) return INPUT_FORMAT_ZRAW;
    }
    // Tracks with other codecs, sound included, are passed over, so this is a default and no proof
    // of ProRes RAW.
    return INPUT_FORMAT_PRORES_RAW_MOV;
}

// Several codes may share one name. The raw codes this file looks for, CFHD and zraw, are absent,
// so their lookup gives null.
constexpr struct {
    std::uint32_t code;
    const char *name;
} kNonRawCodecs[] = {
    {fourcc("avc1"), "H.264"},
    {fourcc("avc3"), "H.264"},
    {fourcc("hvc1"), "HEVC"},
    {fourcc("hev1"), "HEVC"},
    {fourcc("apco"), "ProRes 422 Proxy"},
    {fourcc("apcs"), "ProRes 422 LT"},
    {fourcc("apcn"), "ProRes 422"},
    {fourcc("apch"), "ProRes 422 HQ"},
    {fourcc("ap4h"), "ProRes 4444"},
    {fourcc("ap4x"), "ProRes 4444 XQ"},
    {fourcc("jpeg"), "Motion JPEG"},
    {fourcc("mjpa"), "Motion JPEG"},
    {fourcc("mjpb"), "Motion JPEG"},
    {fourcc("mp4v"), "MPEG-4 Visual"},
    {fourcc("AVdn"), "DNxHD"},
    {fourcc("AVdh"), "DNxHR"},
    {fourcc("av01"), "AV1"},
    {fourcc("vp09"), "VP9"},
    {fourcc("png "), "PNG"},
    {fourcc("raw "), "uncompressed RGB"},
    {fourcc("2vuy"), "uncompressed YUV"},
    {fourcc("v210"), "uncompressed YUV"},
};

// The handler's subtype sits at byte 8 of the payload. The tests run in order, so h is looked at
// only once it has been filled.
bool track_is_video(const ByteSource &f, const QtAtom &trak) {
    QtAtom hdlr;
    std::uint8_t h[12];
    return qt_find_path_in(f, trak, {fourcc("mdia"), fourcc("hdlr")}, &hdlr) &&
           hdlr.payload_size() >= 12 && f.read_at(hdlr.payload(), h, 12) &&
           be_load_u32(h + 8) == fourcc("vide");
}

}  // namespace

// Gives the code of the first video track, or 0. If that track has no usable sample description
// the answer is 0, and later video tracks are not tried.
std::uint32_t quicktime_video_codec(const char *path) {
    InputFile f;
    QtAtom moov;
    if (!path || !f.open(path) || !qt_find(f, 0, f.size(), fourcc("moov"), &moov)) return 0;
    QtAtomIter tracks(f, moov);
    QtAtom trak;
    while (tracks.next(&trak)) {
        if (trak.type != fourcc("trak") || !track_is_video(f, trak)) continue;
        QtAtom stsd;
        std::uint8_t entry[16];
        if (!qt_find_path_in(
                f, trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("stsd")}, &stsd) ||
            stsd.payload_size() < 16 || !f.read_at(stsd.payload(), entry, 16) ||
            be_load_u32(entry + 4) == 0)
            return 0;
        // The first letter is in the highest byte, as fourcc gives it: "apcn" comes back as
        // 0x6170636E.
        return be_load_u32(entry + 12);
    }
    return 0;
}

// Null means only that the code is not in the table; 0 from a failed codec lookup gives null as
// well.
const char *quicktime_non_raw_codec_name(std::uint32_t codec) {
    for (const auto &c : kNonRawCodecs)
        if (c.code == codec) return c.name;
    return nullptr;
}

InputFormat quicktime_input_format(const char *path) {
    InputFile f;
    if (!f.open(path)) return INPUT_FORMAT_PRORES_RAW_MOV;
    const std::uint64_t size = f.size();
    const std::uint64_t head = std::min(size, kScanWindow);
    const std::vector<ByteRange> media = media_data(f);
    if (scan_range(f, 0, head, "CFHD", media)) return INPUT_FORMAT_CINEFORM;
    // The size test keeps the subtraction from wrapping below zero, and a smaller file was scanned
    // whole already. At 70000 bytes this window starts at 4464 and overlaps the first.
    if (size > kScanWindow && scan_range(f, size - kScanWindow, kScanWindow, "CFHD", media))
        return INPUT_FORMAT_CINEFORM;
    if (scan_range(f, 0, head, "zraw", media)) return INPUT_FORMAT_ZRAW;
    if (size < 9) return INPUT_FORMAT_PRORES_RAW_MOV;

    QtAtom moov;
    if (!qt_find(f, 0, size, fourcc("moov"), &moov)) return INPUT_FORMAT_PRORES_RAW_MOV;
    // No media ranges are passed, since the index is a top-level atom of its own, apart from the
    // frame data.
    if (scan_range(f, moov.start, std::min(moov.size, kMoovScanLimit), "zraw"))
        return INPUT_FORMAT_ZRAW;
    // A long movie keeps its sample description far from both ends of the
    // file; read it from the track itself.
    return classify_by_sample_entries(f, moov);
}

// An empty string means no verdict, which covers a file that cannot be opened as well as one with
// a whole index.
std::string quicktime_cut_short(const char *path) {
    InputFile f;
    if (!path || !f.open(path)) return {};
    QtAtomIter top(f, 0, f.size());
    QtAtom a;
    bool first = true;
    while (top.next(&a)) {
        // Only a file that starts with a top-level atom of a movie is judged.
        const std::uint32_t opening[] = {fourcc("ftyp"), fourcc("wide"), fourcc("free"),
                                         fourcc("skip"), fourcc("mdat"), fourcc("moov")};
        if (first && std::find(std::begin(opening), std::end(opening), a.type) == std::end(opening))
            return {};
        first = false;
        // Unpacks the code from the top byte down, so 0x6D646174 reads "mdat" in the message.
        const char tag[4] = {static_cast<char>(a.type >> 24), static_cast<char>(a.type >> 16),
                             static_cast<char>(a.type >> 8), static_cast<char>(a.type)};
        const std::string type(tag, 4);
        if (a.type == fourcc("moov")) {
            if (!a.overrun) return {};
            return "the file is cut short: it ends inside its index (the 'moov' atom), so no "
                   "frame can be located";
        }
        // a.size is reported as the bytes present, so the declared size is read again from the
        // header: 64 bits at offset 8 when the header takes 16 bytes, else 32 bits at its start.
        // It stays 0 if that read fails.
        if (a.overrun) {
            std::uint8_t h[16] = {};
            std::uint64_t declared = 0;
            if (f.read_at(a.start, h, a.header_size))
                declared = a.header_size == 16 ? be_load_u64(h + 8) : be_load_u32(h);
            return "the file is cut short: it ends inside its '" + type + "' atom (" +
                   std::to_string(a.size) + " of its " + std::to_string(declared) +
                   " bytes are there) and its index (the 'moov' atom) was never written, so no "
                   "frame can be located";
        }
        // A size field of 0 means the atom runs to the end of the file. An 'mdat' with a real size
        // that happens to end there is not reported.
        if (a.type == fourcc("mdat") && a.end() == f.size()) {
            std::uint8_t h[4] = {};
            if (f.read_at(a.start, h, 4) && be_load_u32(h) == 0)
                return "the file was not finished: its 'mdat' atom runs to the end of the "
                       "file and its index (the 'moov' atom) was never written, so no frame can "
                       "be located";
        }
    }
    // Also reached by an empty file, and by one whose atoms are whole but include no 'moov'.
    return {};
}
