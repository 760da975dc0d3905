/*
 * Opens a clip by walking its QuickTime atoms from moov to the first video track and down to that
 * track's sample tables. The codec header is read before the frame size, which is derived from it.
 * A missing structural atom fails the open, whereas a missing codec header or frame rate just
 * leaves zeros.
 */
#include "core/formats/crm/crm_reader.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/qt_atoms.h"

void crm_parse_cmp1(const std::uint8_t *p, std::uint32_t n, Cmp1Header *h) {
    if (!p || !h || n < 32) return;
    h->version = be_load_u16(p + 4);
    h->width = be_load_u32(p + 8);
    h->height = be_load_u32(p + 12);
    h->tile_width = be_load_u32(p + 16);
    h->tile_height = be_load_u32(p + 20);
    h->bits = p[24];
    // Two fields share each of these bytes: 0x41 here means four planes and layout 1.
    h->planes = p[25] >> 4;
    h->cfa_layout = p[25] & 15;
    h->encoding = p[26] >> 4;
    h->levels = p[26] & 15;
    h->header_flag_7 = (p[27] >> 7) & 1;
    h->header_flag_6 = (p[27] >> 6) & 1;
    h->frame_header_size = be_load_u32(p + 28);
    h->color_bits = h->bits;
    h->reserved = 0;
    if (h->planes != 4) return;
    // The colour depth is stored only when both flag bits say so.
    if (n >= 85 && (p[32] & 0x80) && (p[56] & 0x40)) h->color_bits = p[84];
    // Each of the four planes holds one Bayer site: half the frame each way.
    h->width /= 2;
    h->height /= 2;
    // A tile size of 0 stays 0, which the layout code takes as one tile over the whole plane.
    h->tile_width /= 2;
    h->tile_height /= 2;
}

void crm_index_free(CrmIndex *index) {
    if (!index) return;
    mov_index_free(&index->mov);
    *index = CrmIndex{};
}

namespace {

constexpr std::uint64_t kSampleDescriptionMax = 4096;
// A visual sample entry is 8 bytes into the stsd payload and its own fixed
// part is 86 bytes long: its first child box begins here.
constexpr std::uint64_t kFirstChildBox = 94;

// The array reference admits only four-character literals, the fifth char being the terminator.
bool find(const InputFile &f, const QtAtom &parent, const char (&type)[5], QtAtom *out) {
    return qt_find_child(f, parent, fourcc(type), out);
}

// The first track whose media header is a video media header.
std::int32_t find_video_track(const InputFile &f, const QtAtom &moov, QtAtom *trak) {
    QtAtomIter it(f, moov);
    QtAtom a;
    while (it.next(&a)) {
        QtAtom vmhd;
        if (a.type == fourcc("trak") &&
            qt_find_path_in(f, a, {fourcc("mdia"), fourcc("minf"), fourcc("vmhd")}, &vmhd)) {
            *trak = a;
            return 0;
        }
    }
    return CRM_ERR;
}

// The "CMP1" box among the children of a "CRAW" sample entry.
void read_codec_header(const InputFile &f, const QtAtom &stsd, Cmp1Header *h) {
    // Each early return leaves the header as it was, so the caller sees zeros rather than an
    // error. This bound also keeps the fixed reads at bytes 8 to 15 inside the buffer.
    if (stsd.payload_size() < 101) return;
    const std::uint64_t n = std::min(stsd.payload_size(), kSampleDescriptionMax);
    std::vector<std::uint8_t> d;
    if (!f.read_vec(stsd.payload(), n, &d)) return;
    if (be_load_u32(&d[12]) != fourcc("CRAW")) return;
    // The entry starts 8 bytes into the payload, so its end is its size plus 8, added in 64 bits
    // and cut to the bytes read.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{be_load_u32(&d[8])} + 8, n);
    if (end < 103) return;
    // Steps byte by byte, not box by box, so the box is found whatever precedes it. The first
    // match ends the search even if its size is refused.
    for (std::uint64_t p = kFirstChildBox; p + 9 <= end; ++p) {
        if (be_load_u32(&d[p + 4]) != fourcc("CMP1")) continue;
        const std::uint32_t size = be_load_u32(&d[p]);
        // 40 is the 8-byte box header plus the 32 bytes crm_parse_cmp1 needs; the second test
        // keeps the payload inside the entry.
        if (size >= 40 && size <= end - p) crm_parse_cmp1(&d[p + 8], size - 8, h);
        return;
    }
}

std::uint32_t read_timescale(const InputFile &f, const QtAtom &mdia) {
    QtAtom mdhd;
    std::uint8_t b[24];
    if (!find(f, mdia, "mdhd", &mdhd) || mdhd.payload_size() < 24 ||
        !f.read_at(mdhd.payload(), b, 24))
        return 0;
    // Version 0 has 4-byte creation and modification times before the timescale, version 1 has
    // 8-byte ones.
    return be_load_u32(b + (b[0] == 0 ? 12 : 20));
}

// Uses the first stts entry's duration for the whole clip: timescale 24000 and delta 1001 give
// about 23.976. Unknown values give 0.
double read_frame_rate(const InputFile &f, const QtAtom &stbl, std::uint32_t timescale) {
    QtAtom stts;
    std::uint8_t b[16];
    if (timescale == 0 || !find(f, stbl, "stts", &stts) || stts.payload_size() < 16 ||
        !f.read_at(stts.payload(), b, 16))
        return 0;
    const std::uint32_t delta = be_load_u32(b + 12);
    return delta ? static_cast<double>(timescale) / delta : 0;
}

std::int32_t open_index(const InputFile &f, CrmIndex *index) {
    QtAtom moov, trak, mdia, minf, stbl, stsd;
    if (!qt_find(f, 0, f.size(), fourcc("moov"), &moov)) return CRM_ERR;
    if (find_video_track(f, moov, &trak) != 0) return CRM_ERR;
    if (!find(f, trak, "mdia", &mdia)) return CRM_ERR;
    const std::uint32_t timescale = read_timescale(f, mdia);
    if (!find(f, mdia, "minf", &minf) || !find(f, minf, "stbl", &stbl)) return CRM_ERR;
    if (find(f, stbl, "stsd", &stsd)) read_codec_header(f, stsd, &index->cmp1);

    MovIndex &mov = index->mov;
    // Undoes the halving of crm_parse_cmp1 to get the Bayer frame's size; an odd stored size comes
    // back one smaller.
    const std::uint32_t scale = index->cmp1.planes == 4 ? 2 : 1;
    mov.width = index->cmp1.width * scale;
    mov.height = index->cmp1.height * scale;
    if (std::int32_t rc = mov_index_read_tables(f, stbl, &mov)) return rc;
    mov.fps = read_frame_rate(f, stbl, timescale);
    return 0;
}

}  // namespace

std::int32_t crm_index_open(const char *path, CrmIndex *index) {
    if (!index) return CRM_ERR;
    *index = CrmIndex{};
    InputFile f;
    if (!path || !f.open(path)) return CRM_ERR_READ;
    const std::int32_t rc = open_index(f, index);
    // The tables may be partly filled when a later step fails, so they are released here.
    if (rc != 0) crm_index_free(index);
    return rc;
}
