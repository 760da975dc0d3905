/*
 * Maps each result code of the BRAW reader, decoder, encoder and writer to a short phrase for
 * messages, through a fixed table handed to the shared text lookup.
 */
#include "core/formats/braw/braw_result.h"

#include "core/formats/io/result_text.h"

const char *braw_message(BrawResult code) {
    static constexpr ResultText kTexts[] = {
        {BRAW_OK, "done"},
        {BRAW_ERR, "the clip, header or arguments are refused, or the file cannot be used"},
        {BRAW_ERR_ALLOC, "out of memory"},
        {BRAW_ERR_CAPACITY, "the encoded frame does not fit its buffer"},
        {BRAW_ERR_DATA, "the tile data is corrupt"},
        {BRAW_ERR_SHORTER, "the clip was closed without its last frames: no room was left"},
    };
    return result_text(kTexts, code);
}
