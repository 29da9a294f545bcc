// Status codes and their texts: one constant table, looked up by a walk that stops at the end
// marker first, so the marker's key can never match a code.
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "qeloem.h"

namespace {

struct error_entry {
    int code;
    const char *text;
};

constexpr int end_marker = 247;

constexpr error_entry error_table[] = {
    {SV_ACTIVE, "SV_ACTIVE"},
    {SV_OK, "SV_OK"},
#define SV_ERROR_X(name, code, sentence) {code, #name ". " sentence},
#include "qeloem_errors.inc"
#undef SV_ERROR_X
    {end_marker, "Sorry, no error text available."},
};

// The walk relies on ascending codes that end at the marker, and the printer on texts that are
// never empty; a slip in the code list stops the build here.
constexpr bool table_is_sound() {
    for (std::size_t i = 0; i + 1 < std::size(error_table); ++i)
        if (error_table[i].code >= error_table[i + 1].code || error_table[i].text[0] == '\0')
            return false;
    return error_table[std::size(error_table) - 1].code == end_marker;
}
static_assert(table_is_sound());

} // namespace

extern "C" const char *sv_error_text(sv_handle * /*sv*/, int code) {
    const error_entry *entry = error_table;
    while (entry->code != end_marker && entry->code != code) ++entry;
    return entry->text;
}

extern "C" void sv_print_error(sv_handle *sv, int code) {
    std::fprintf(stderr, "%s\n", sv_error_text(sv, code));
}
