/*
 * Turns the result codes of the ARRIRAW readers into readable text by looking each one up in a
 * constant table.
 */
#include "core/formats/arri/arri_result.h"

#include "core/formats/io/result_text.h"

const char *arri_message(ArriResult code) {
    static constexpr ResultText kTexts[] = {
        {ARRI_OK, "done"},
        {ARRI_ERR, "the file cannot be opened or read, or the clip has ended"},
        {ARRI_ERR_FORMAT, "the header is refused or the file holds no uncompressed ARRIRAW frames"},
    };
    return result_text(kTexts, code);
}
