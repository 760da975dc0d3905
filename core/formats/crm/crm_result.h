// What the CRM reader, decoder and entropy decoder return.
#pragma once

#include <cstdint>

using CrmResult = std::int32_t;
enum : CrmResult {
    CRM_OK = 0,
    CRM_ERR = -1,  // a required atom missing or malformed, or a refused argument or header
    CRM_ERR_ALLOC = -2,
    CRM_ERR_READ = -3,  // the file cannot be opened or is cut short
    CRM_ERR_DATA = -4,  // a malformed frame
};
const char *crm_message(CrmResult code);
