/*
 * Turns a CRM result code into readable text through a table fixed at compile time, so a new code
 * needs its own row.
 */
#include "core/formats/crm/crm_result.h"

#include "core/formats/io/result_text.h"

const char *crm_message(CrmResult code) {
    static constexpr ResultText kTexts[] = {
        {CRM_OK, "done"},
        {CRM_ERR, "a required atom is missing or malformed, or the header is refused"},
        {CRM_ERR_ALLOC, "out of memory"},
        {CRM_ERR_READ, "the file cannot be opened or is cut short"},
        {CRM_ERR_DATA, "the frame is malformed"},
    };
    return result_text(kTexts, code);
}
