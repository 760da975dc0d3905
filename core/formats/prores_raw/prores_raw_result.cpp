/*
 * Looks a result code up in a constant table that pairs codes with sentences, so callers can print
 * a reason in place of a bare number.
 */
#include "core/formats/prores_raw/prores_raw_result.h"

#include "core/formats/io/result_text.h"

const char *prores_raw_message(ProResRawResult code) {
    static constexpr ResultText kTexts[] = {
        {PRORES_RAW_OK, "done"},
        {PRORES_RAW_ERR, "the movie or frame cannot be opened, read, decoded, encoded or written"},
        {PRORES_RAW_ERR_CREATE, "the movie cannot be created"},
        {PRORES_RAW_ERR_WRITE, "the movie could not be written"},
        {PRORES_RAW_ERR_SHORTER, "the movie was closed without its last frames: no room was left"},
    };
    return result_text(kTexts, code);
}
