/*
 * Turns a result code into text through a fixed table covering both enumerators of DngResult.
 */
#include "core/formats/dng/dng_result.h"

#include "core/formats/io/result_text.h"

const char *dng_message(DngResult code) {
    static constexpr ResultText kTexts[] = {
        {DNG_OK, "done"},
        {DNG_ERR, "the file or folder cannot be read, parsed or written, or the clip has ended"},
    };
    return result_text(kTexts, code);
}
