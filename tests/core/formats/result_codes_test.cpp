/*
 * Checks the functions that turn each format module's result codes into text. A table pairs each
 * function with its module's codes, and one loop requires a known text for every listed code and
 * no repeats within a module.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/formats/braw/braw_result.h"
#include "core/formats/cineform/cineform_result.h"
#include "core/formats/crm/crm_result.h"
#include "core/formats/quicktime/mov_index.h"
#include "core/formats/zraw/zraw_result.h"

// Every code a module names has a text of its own in the module's table, and
// a code the module does not use reads as unknown.
TEST(ResultCodes, EveryNamedCodeHasItsOwnText) {
    struct Module {
        const char *name;
        const char *(*message)(std::int32_t);
        std::vector<std::int32_t> codes;
    };
    // The codes are listed by hand, so a new one is tested only once it is added here.
    const Module modules[] = {
        {"mov index",
         mov_index_message,
         {MOV_INDEX_OK, MOV_INDEX_ERR_INVALID, MOV_INDEX_ERR_ALLOC, MOV_INDEX_ERR_READ}},
        {"braw",
         braw_message,
         {BRAW_OK, BRAW_ERR, BRAW_ERR_ALLOC, BRAW_ERR_CAPACITY, BRAW_ERR_DATA}},
        {"crm", crm_message, {CRM_OK, CRM_ERR, CRM_ERR_ALLOC, CRM_ERR_READ, CRM_ERR_DATA}},
        {"cineform read",
         cineform_read_message,
         {CINEFORM_READ_OK, CINEFORM_READ_ERR, CINEFORM_READ_ERR_FORMAT, CINEFORM_READ_ERR_ALLOC}},
        {"zraw",
         zraw_message,
         {ZRAW_OK, ZRAW_ERR, ZRAW_ERR_FORMAT, ZRAW_ERR_ALLOC, ZRAW_ERR_ENCRYPTED}},
    };
    for (const Module &m : modules) {
        SCOPED_TRACE(m.name);
        // Made afresh for each module, so two modules may use the same wording.
        std::set<std::string> texts;
        for (const std::int32_t code : m.codes) {
            const std::string text = m.message(code);
            EXPECT_NE(text, "unknown result") << code;
            // insert reports false when the text is already present, so the second of two codes
            // sharing a text is the one named.
            EXPECT_TRUE(texts.insert(text).second) << code << " shares its text";
        }
        EXPECT_STREQ(m.message(-99), "unknown result");
    }
}
