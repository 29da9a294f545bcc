// Name and label tables: names of every code family, the gaps, masking, and the value labels.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "qeloem.h"

namespace {

using name_lookup = const char *(*)(int);

// One expected lookup result. The function pointer lets rows of every family share one test.
struct name_case {
    const char *what;
    name_lookup lookup;
    int code;
    const char *name;
};

// Prints a row as its family and code, for example query(13), so a failing case is named in
// gtest's output.
std::ostream &operator<<(std::ostream &os, const name_case &c) {
    return os << c.what << "(" << c.code << ")";
}

// The rows pin names by hand, gaps included: query codes 40, 41, 150, 153, 171, 179, 186 and 188
// have no name. Query and master read the whole code, so 256+13 and 0x101 give "?". Vtrslave,
// matrix and matrixtype look only at the low eight bits: 0x101 and -255 both read as 1, 0x306
// reads as 6, and 0x100 reads as 0.
const name_case name_cases[] = {
    {"query", sv_query_name, 0, "SV_QUERY_AUDIOSIZE_FROMHOST"},
    {"query", sv_query_name, 13, "SV_QUERY_DEVTYPE"},
    {"query", sv_query_name, 39, "SV_QUERY_INTERLACEID_STORAGE"},
    {"query", sv_query_name, 40, "?"},
    {"query", sv_query_name, 41, "?"},
    {"query", sv_query_name, 42, "SV_QUERY_STREAMERSIZE"},
    {"query", sv_query_name, 126, "SV_QUERY_SERIALNUMBER"},
    {"query", sv_query_name, 150, "?"},
    {"query", sv_query_name, 152, "SV_QUERY_FEATURE_AUDIOCHANNELS"},
    {"query", sv_query_name, 153, "?"},
    {"query", sv_query_name, 171, "?"},
    {"query", sv_query_name, 174, "SV_QUERY_INPUTRASTER_SDID"},
    {"query", sv_query_name, 178, "SV_QUERY_IOSPEED_SDID"},
    {"query", sv_query_name, 179, "?"},
    {"query", sv_query_name, 186, "?"},
    {"query", sv_query_name, 187, "SV_QUERY_IOSPEED"},
    {"query", sv_query_name, 188, "?"},
    {"query", sv_query_name, 256 + 13, "?"},
    {"query", sv_query_name, -1, "?"},
    {"query", sv_query_name, INT_MIN, "?"},
    {"option", sv_option_name, 0, "SV_OPTION_NOP"},
    {"option", sv_option_name, 31, "SV_OPTION_INPUTPORT"},
    {"option", sv_option_name, 96, "SV_OPTION_OUTPUTPORT"},
    {"option", sv_option_name, 180, "SV_OPTION_DVI_OUTPUT"},
    {"option", sv_option_name, 202, "SV_OPTION_MAINOUTPUT"},
    {"option", sv_option_name, 205, "SV_OPTION_IOSPEED"},
    {"option", sv_option_name, 209, "SV_OPTION_CROPPINGMODE"},
    {"option", sv_option_name, 217, "SV_OPTION_AUDIONOFADING"},
    {"option", sv_option_name, 218, "?"},
    {"option", sv_option_name, 220, "?"},
    {"option", sv_option_name, -1, "?"},
    {"master", sv_master_name, 0, "SV_MASTER_NOP"},
    {"master", sv_master_name, 10, "SV_MASTER_GOTO"},
    {"master", sv_master_name, 42, "SV_MASTER_AUTOEDITONOFF"},
    {"master", sv_master_name, 43, "?"},
    {"master", sv_master_name, 0x101, "?"}, // the whole code counts here
    {"master", sv_master_name, -1, "?"},
    {"vtrslave", sv_vtrslave_name, 0, "SV_VTRSLAVE_NOP"},
    {"vtrslave", sv_vtrslave_name, 31, "SV_VTRSLAVE_TCDELAY"},
    {"vtrslave", sv_vtrslave_name, 32, "?"},
    {"vtrslave", sv_vtrslave_name, 0x101, "SV_VTRSLAVE_TIMECODE"},
    {"vtrslave", sv_vtrslave_name, -255, "SV_VTRSLAVE_TIMECODE"}, // low eight bits are 0x01
    {"vtrslave", sv_vtrslave_name, -1, "?"},
    {"matrix", sv_matrix_name, 0, "?"},
    {"matrix", sv_matrix_name, 1, "SV_MATRIX_CUSTOM"},
    {"matrix", sv_matrix_name, 0x101, "SV_MATRIX_CUSTOM"},
    {"matrix", sv_matrix_name, 21, "SV_MATRIX_601HTO274F"},
    {"matrix", sv_matrix_name, 22, "?"},
    {"matrix", sv_matrix_name, 0x100, "?"},
    {"matrixtype", sv_matrixtype_name, 0, "SV_MATRIXTYPE_DEFAULT"},
    {"matrixtype", sv_matrixtype_name, 6, "SV_MATRIXTYPE_274HEAD"},
    {"matrixtype", sv_matrixtype_name, 7, "?"},
    {"matrixtype", sv_matrixtype_name, 0x306, "SV_MATRIXTYPE_274HEAD"},
    {"matrixtype", sv_matrixtype_name, -1, "?"},
};

class NameCase : public testing::TestWithParam<name_case> {};

TEST_P(NameCase, GivesTheName) {
    const name_case &c = GetParam();
    // STREQ compares text, so the "?" fallback is matched by content.
    EXPECT_STREQ(c.lookup(c.code), c.name);
}

INSTANTIATE_TEST_SUITE_P(Names, NameCase, testing::ValuesIn(name_cases));

struct family_code {
    const char *family;
    int code;
    const char *name;
};

// Every named code of every family, from the same X-macro file the lookups are built on, with the
// family kept as text.
const family_code all_codes[] = {
#define SV_CODE_X(family, name, code) {#family, code, #name},
#include "qeloem_codes.inc"
#undef SV_CODE_X
};

// Ties a family's text in the list to its lookup and to its count of named codes.
struct family_lookup {
    const char *family;
    name_lookup lookup;
    int named_codes; // how many codes of 0..255 have a name
};

// The counts are pinned here, so adding or dropping a named code in any family fails both tests
// below until this row is changed too.
const family_lookup families[] = {
    {"QUERY", sv_query_name, 172},   {"OPTION", sv_option_name, 218},
    {"MASTER", sv_master_name, 43},  {"VTRSLAVE", sv_vtrslave_name, 32},
    {"MATRIX", sv_matrix_name, 21},  {"MATRIXTYPE", sv_matrixtype_name, 7},
};

// The expected names come from the same list as the lookup's, so a wrong entry in the list passes
// here (name_cases above pins entries by hand). What this does catch: a lookup that loses or
// shifts a code of the list, a name filed under the wrong family, a family whose size changed.
TEST(Names, LookupFindsEveryListedCodeInItsFamily) {
    for (const family_lookup &f : families) {
        int listed = 0;
        for (const family_code &c : all_codes) {
            // Rows of other families are skipped by comparing the family text.
            if (std::string(c.family) != f.family) continue;
            ++listed;
            EXPECT_STREQ(f.lookup(c.code), c.name) << f.family << " " << c.code;
            // rfind with start position 0 matches only at the start, so this checks that the name
            // begins with SV_, the family and an underscore.
            EXPECT_EQ(std::string(c.name).rfind(std::string("SV_") + f.family + "_", 0), 0u) << c.name;
        }
        // The number of list rows for the family must equal its pinned count.
        EXPECT_EQ(listed, f.named_codes) << f.family;
    }
}

TEST(Names, OnlyListedCodesHaveNames) {
    for (const family_lookup &f : families) {
        int named = 0;
        // Only codes 0 to 255 are scanned, so a family that masks to eight bits is not counted
        // twice for higher codes.
        for (int code = 0; code < 256; ++code) {
            const char *name = f.lookup(code);
            // No code may give null; an unnamed code must give the literal "?".
            ASSERT_NE(name, nullptr);
            if (std::string(name) != "?") ++named;
        }
        // Together with the previous test, each lookup names as many codes in 0 to 255 as the list
        // holds for its family.
        EXPECT_EQ(named, f.named_codes) << f.family;
    }
}

// A code, read as an option or a query depending on the table, with a value and its expected
// label.
struct label_case {
    int option_or_query;
    int value;
    const char *label;
};

// Shows the value in hex, so masking rows such as 0x102 read plainly in failures.
std::ostream &operator<<(std::ostream &os, const label_case &c) {
    return os << c.option_or_query << "/0x" << std::hex << c.value;
}

// Each option keeps its own rule for which value bits count. Options 31 and 205 need the whole
// value. Option 180 looks at the low four bits plus 0x10, so 0x102 reads as 2 (dvi16), while 0x13
// has no label. Option 202 takes the low eight bits, so 0x301 reads as 1 (dvi). Option 220 ignores
// only bit 24, so 0x1010001 reads as 0x10001. Option 220 has labels here even though its name
// lookup gives "?".
const label_case option_value_cases[] = {
    {31, 0, "sdi"},
    {31, 1, "analog"},
    {31, 2, "sdi2"},
    {31, 3, "dvi"},
    {31, 4, "sdi3"},
    {31, 5, "?"},
    {31, 0x100, "?"}, // the whole value must match
    {31, -1, "?"},
    {96, 0, "default"},
    {96, 1, "swapped"},
    {96, 2, "mirror"},
    {96, 3, "?"},
    {180, 0, "dvi8"},
    {180, 1, "dvi12"},
    {180, 2, "dvi16"},
    {180, 0x10, "dvi8 stereo"},
    {180, 0x11, "dvi12 stereo"},
    {180, 0x12, "dvi16 stereo"},
    {180, 3, "?"},
    {180, 0x13, "?"},
    {180, 0x102, "dvi16"}, // only the low four bits and 0x10 count
    {180, 0x1F, "?"},
    {202, 0, "sdi"},
    {202, 1, "dvi"},
    {202, 2, "hdmi"},
    {202, 0x301, "dvi"}, // only the low eight bits count
    {202, 3, "?"},
    {205, 0, "?"},
    {205, 1, "1.5GBit"},
    {205, 2, "3GBit/A"},
    {205, 3, "3GBit/B"},
    {205, 4, "SDTV"},
    {205, 0x101, "?"},
    {209, 0, "default"},
    {209, 1, "head"},
    {209, 2, "full"},
    {209, 3, "?"},
    {220, 0, "default"},
    {220, 0x1000000, "default"},
    {220, 0x10000, "3dsource"},
    {220, 0x10001, "3dsource leftright"},
    {220, 0x1010001, "3dsource leftright"},
    {220, 0x10002, "3dsource topbottom"},
    {220, 0x10003, "3dsource interlace"},
    {220, 0x10004, "?"},
    {220, 0x20000, "3dstream"},
    {220, 0x20001, "3dstream framepacking"},
    {220, 0x20002, "?"},
    {220, 0x2000000, "?"}, // only bit 24 is ignored
    {220, 1, "?"},
    {0, 0, "?"},
    {14, 1, "?"}, // a query code, not an option code
    {-1, 0, "?"},
};

class OptionValue : public testing::TestWithParam<label_case> {};

TEST_P(OptionValue, GivesTheLabel) {
    const label_case &c = GetParam();
    // The handle is null. The option code picks which label set is searched, so a query code such
    // as 14 finds none here.
    EXPECT_STREQ(sv_option_value_name(nullptr, c.option_or_query, c.value), c.label);
}

INSTANTIATE_TEST_SUITE_P(Labels, OptionValue, testing::ValuesIn(option_value_cases));

// Queries 1, 2, 87, 121 to 125, 141 and 171 to 173 give one fixed label for any value, even -1 or
// -3. Device type 13 labels single values and needs the whole value, so 256+23 gives "?". Queries
// 14 and 90 give the same labels as options 31 and 96 for the values tested. Queries 126 and 174
// have names but no labels.
const label_case query_value_cases[] = {
    {1, 0x40700, "Qeloem"},
    {1, -1, "Qeloem"},
    {2, 12345, "Driver"},
    {13, 0, "Unknown"},
    {13, 23, "MorvaX"},
    {13, 24, "?"},
    {13, 28, "?"},
    {13, -1, "?"},
    {13, 256 + 23, "?"},
    {14, 1, "analog"},
    {14, 4, "sdi3"},
    {14, 5, "?"},
    {87, 12345, "Temperature"},
    {90, 2, "mirror"},
    {90, 3, "?"},
    {121, 0, "1.5V"},
    {122, 7, "2.5V"},
    {123, -3, "3.3V"},
    {124, 1, "5.0V"},
    {125, 1, "12.0V"},
    {141, 3000, "Fanspeed"},
    {171, 0, "1.2V"},
    {172, 0, "1.8V"},
    {173, 0, "2.3V"},
    {0, 0, "?"},
    {31, 1, "?"}, // an option code, not a query code
    {126, 1, "?"},
    {174, 0, "?"},
    {-1, 0, "?"},
};

class QueryValue : public testing::TestWithParam<label_case> {};

TEST_P(QueryValue, GivesTheLabel) {
    const label_case &c = GetParam();
    EXPECT_STREQ(sv_query_value_name(nullptr, c.option_or_query, c.value), c.label);
}

INSTANTIATE_TEST_SUITE_P(Labels, QueryValue, testing::ValuesIn(query_value_cases));

TEST(Labels, EveryOtherDeviceTypeHasItsOwnShortName) {
    std::set<std::string> seen;
    // Codes 1 to 27, less the two skipped types, leave 25. Collecting 25 distinct labels means no
    // two of these device types share one.
    for (int code = 1; code <= 27; ++code) {
        if (code == SV_DEVTYPE_MORVAX || code == SV_DEVTYPE_MORVARAW) continue;
        const std::string label = sv_query_value_name(nullptr, SV_QUERY_DEVTYPE, code);
        // Each label must be non-empty, a real name rather than either fallback or the skipped
        // MorvaX label, and at most 16 characters long.
        EXPECT_FALSE(label.empty()) << code;
        EXPECT_NE(label, "?") << code;
        EXPECT_NE(label, "Unknown") << code;
        EXPECT_NE(label, "MorvaX") << code;
        EXPECT_LE(label.size(), 16u) << code;
        // insert reports false in .second for a label already seen, which catches a shared short
        // name.
        EXPECT_TRUE(seen.insert(label).second) << code << " " << label;
    }
    EXPECT_EQ(seen.size(), 25u);
}

TEST(Labels, SiblingFamilySharesItsName) {
    // Codes 25 and 26 must have labels that begin with the MORVAPRIME type's label; rfind at
    // position 0 acts as a starts-with test.
    const std::string prime = sv_query_value_name(nullptr, SV_QUERY_DEVTYPE, SV_DEVTYPE_MORVAPRIME);
    for (int code : {25, 26})
        EXPECT_EQ(std::string(sv_query_value_name(nullptr, SV_QUERY_DEVTYPE, code)).rfind(prime, 0), 0u)
            << code;
}

} // namespace
