/*
 * Turns a ZrawResult code into a sentence for a person, by looking it up in a fixed table that
 * pairs each code of the enum with its text.
 */
#include "core/formats/zraw/zraw_result.h"

#include "core/formats/io/result_text.h"

const char *zraw_message(ZrawResult code) {
    // A code added to the enum needs its row here.
    static constexpr ResultText kTexts[] = {
        {ZRAW_OK, "done"},
        {ZRAW_ERR, "the clip cannot be read or has no such frame"},
        {ZRAW_ERR_FORMAT, "not a ZRAW clip, or a frame too short to be one"},
        {ZRAW_ERR_ALLOC, "out of memory"},
        {ZRAW_ERR_ENCRYPTED, "the frame is encrypted"},
        {ZRAW_ERR_DATA,
         "the frame is damaged: its coded rows do not end where its bytes do (misplaced or cut "
         "short)"},
    };
    return result_text(kTexts, code);
}
