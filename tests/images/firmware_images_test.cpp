// The embedded image set: table, embedded bytes against their files, bitstream headers, codec
// slots. Holds for the maker's files as for the stand-ins, except where marked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firmware_image_files.h"
#include "firmware_images.h"
#include "image_symbols.h"

namespace {

// Checks each embedded firmware image against a table of expected values: label, size, flash
// target, embedded start and end symbols and, for bitstreams, header fields parsed here. Image
// runs for every entry, Bitstream for 0, 1, 3 and 4 and Codec for 2 and 5, all indexing the same
// table by the test parameter. Further tests relate entries to each other, and two run only when
// FIRMWARE_IMAGES_ARE_STAND_INS is set. Codec images are cut into slots of slot_size bytes.
constexpr int32_t slot_size = 32768;
const std::string virtex_options = ";HW_TIMEOUT=FALSE;UserID=0xFFFFFFFF";

struct expected_image {
    const char *label;
    int32_t size;
    int flash_target;
    const unsigned char *start;
    const unsigned char *end;
    // Bitstreams only (part empty for the codec images).
    const char *part;
    const char *date;
    const char *time;
    uint32_t config_length;
    int header_length;
    int bitfile_date;
};

// One row per image index; codec rows leave part, date and time empty and the numbers zero, and
// is_bitstream tells them apart by the empty part.
const expected_image expected[firmware_image_count] = {
    {"ct4", 4923827, 3, firmware_image_0, firmware_image_0_end, "5vfx100tff1136", "2012/03/05",
     "09:29:06", 4923712, 115, 20120305},
    {"2.0.19", 403026, 4, firmware_image_1, firmware_image_1_end, "3s1000fg320", "2011/06/28",
     "11:33:35", 402936, 90, 20110628},
    {"", 196608, 5, firmware_image_2, firmware_image_2_end, "", "", "", 0, 0, 0},
    {"pciid80", 4923868, 6, firmware_image_3, firmware_image_3_end, "5vfx100tff1136", "2011/09/13",
     "13:41:08", 4923712, 156, 20110913},
    {"1.10.3", 403026, 7, firmware_image_4, firmware_image_4_end, "3s1000fg320", "2010/12/15",
     "12:38:46", 402936, 90, 20101215},
    {"", 163840, 8, firmware_image_5, firmware_image_5_end, "", "", "", 0, 0, 0},
};

bool is_bitstream(int entry) { return expected[entry].part[0] != '\0'; }

// Both helpers read big-endian, most significant byte first, as the header and the codec slots
// store their words.
uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

struct bit_header {
    std::string design, part, date, time;
    uint32_t config_length = 0;
    int length = 0;
};

// Reads the container header; empty when it is malformed.
std::optional<bit_header> parse_header(const unsigned char *data, int32_t size) {
    static const unsigned char magic[] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0,
                                          0x0F, 0xF0, 0x00, 0x00, 0x01};
    // All 13 fixed bytes must match before any field is read.
    if (size < 13 || std::memcmp(data, magic, sizeof magic) != 0) return std::nullopt;
    bit_header h;
    int32_t pos = 13;
    std::string *fields[] = {&h.design, &h.part, &h.date, &h.time};
    // Fields 'a' to 'd' follow in order, each a tag byte, a two-byte big-endian length and that
    // many bytes ending in a NUL, which is dropped from the stored text; a zero length or a field
    // running past size rejects the header.
    for (int i = 0; i < 4; ++i) {
        if (pos + 3 > size || data[pos] != 'a' + i) return std::nullopt;
        const int32_t length = int32_t(be16(data + pos + 1));
        pos += 3;
        if (length == 0 || pos + length > size || data[pos + length - 1] != 0) return std::nullopt;
        fields[i]->assign(reinterpret_cast<const char *>(data + pos), size_t(length - 1));
        pos += length;
    }
    // An 'e' tag and a four-byte configuration length close the header, and length is its size:
    // for ct4, 115 + 4923712 gives the image size 4923827.
    if (pos + 5 > size || data[pos] != 'e') return std::nullopt;
    h.config_length = be32(data + pos + 1);
    h.length = pos + 5;
    return h;
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty vector, which the size check in the caller then reports.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Image : public testing::TestWithParam<int> {
protected:
    const image_entry &entry() const { return firmware_images[GetParam()]; }
    const expected_image &want() const { return expected[GetParam()]; }
};

TEST_P(Image, TableEntry) {
    EXPECT_STREQ(entry().label, want().label);
    EXPECT_EQ(entry().size, want().size);
    // Compares pointers: the table's data must be the embedded symbol itself.
    EXPECT_EQ(entry().data, want().start);
    EXPECT_EQ(firmware_flash_target(GetParam()), want().flash_target);
}

TEST_P(Image, EmbeddedSizeMatchesTheTable) {
    EXPECT_EQ(want().end - want().start, want().size);
}

TEST_P(Image, EmbeddedBytesAreTheFile) {
    const std::string path = std::string(FIRMWARE_IMAGE_FILES_DIR) + "/" + firmware_image_file_names[GetParam()];
    const std::vector<unsigned char> file = read_file(path);
    // Sizes are checked first so memcmp stays within the file.
    ASSERT_EQ(file.size(), size_t(entry().size)) << path;
    EXPECT_EQ(std::memcmp(file.data(), entry().data, file.size()), 0) << path;
}

class Bitstream : public Image {};

TEST_P(Bitstream, Header) {
    const std::optional<bit_header> h = parse_header(entry().data, entry().size);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->part, want().part);
    EXPECT_EQ(h->date, want().date);
    EXPECT_EQ(h->time, want().time);
    EXPECT_EQ(h->config_length, want().config_length);
    EXPECT_EQ(h->length, want().header_length);
    // Header plus configuration data must fill the image exactly.
    EXPECT_EQ(int64_t(h->length) + h->config_length, entry().size);
    // The date search must meet the date field first.
    EXPECT_EQ(h->design.find('/'), std::string::npos) << h->design;
    EXPECT_EQ(h->part.find('/'), std::string::npos);
    // Entry 3's design carries text in front of the common suffix, so only its ending is checked.
    switch (GetParam()) {
    case 0:
        EXPECT_EQ(h->design, "FX100T_top.ncd" + virtex_options);
        break;
    case 3:
        ASSERT_GT(h->design.size(), ("FX100T_top.ncd" + virtex_options).size());
        EXPECT_TRUE(h->design.ends_with("FX100T_top.ncd" + virtex_options)) << h->design;
        break;
    default:
        EXPECT_EQ(h->design, "clock.ncd;UserID=0xFFFFFFFF");
    }
}

TEST_P(Bitstream, BitfileDate) {
    EXPECT_EQ(bitfile_date(entry().data), want().bitfile_date);
}

// An ARM vector entry: an unconditional branch, or a load of the PC from a literal.
bool is_arm_vector(uint32_t word) {
    return (word & 0xFF000000u) == 0xEA000000u || (word & 0xFFFFF000u) == 0xE59FF000u;
}

class Codec : public Image {};

TEST_P(Codec, SlotsBeginWithBigEndianVectorTables) {
    // Entry 2 is 196608 bytes, six slots; entry 5 is 163840, five; each slot opens with eight
    // vector words.
    ASSERT_EQ(entry().size % slot_size, 0);
    for (int32_t slot = 0; slot < entry().size / slot_size; ++slot) {
        const unsigned char *table = entry().data + slot * slot_size;
        for (int i = 0; i < 8; ++i) {
            const uint32_t word = be32(table + 4 * i);
            EXPECT_TRUE(is_arm_vector(word)) << "slot " << slot << " word " << i << std::hex << " 0x" << word;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Image, testing::Range(0, firmware_image_count));
INSTANTIATE_TEST_SUITE_P(Images, Bitstream, testing::Values(0, 1, 3, 4));
INSTANTIATE_TEST_SUITE_P(Images, Codec, testing::Values(2, 5));

TEST(ImageSet, PciidCodecIsTheFirstFiveSlotsOfTheCt4Codec) {
    ASSERT_EQ(firmware_images[5].size, 5 * slot_size);
    ASSERT_EQ(firmware_images[2].size, 6 * slot_size);
    // Only entry 5's length is compared, so the sixth slot of entry 2 is free to differ.
    EXPECT_EQ(std::memcmp(firmware_images[5].data, firmware_images[2].data, size_t(firmware_images[5].size)), 0);
}

TEST(ImageSet, SetsAreVirtexSpartanCodec) {
    // Flash target modulo 3 picks the chip: 0 Virtex, 1 Spartan, 2 codec.
    const std::string part_family[3] = {"5vfx100t", "3s1000", ""};
    for (int i = 0; i < firmware_image_count; ++i) {
        // Targets 3 to 8 give 0, 1, 2, 0, 1, 2; for codec rows the expected family is empty, so
        // the prefix check passes and only is_bitstream decides.
        const int chip = firmware_flash_target(i) % 3;
        EXPECT_EQ(std::string(expected[i].part).substr(0, part_family[chip].size()), part_family[chip]) << i;
        EXPECT_EQ(is_bitstream(i), chip != 2) << i;
    }
}

// The stand-ins' own promises: every slot a different program that ends before the slot does, and
// pseudo-random configuration data.
TEST(StandIns, CodecSlotsAreDistinctProgramsPaddedWithZeros) {
    if (!FIRMWARE_IMAGES_ARE_STAND_INS) GTEST_SKIP() << "maker's files";
    const image_entry &codec = firmware_images[2];
    std::set<std::string> programs;
    for (int32_t slot = 0; slot < codec.size / slot_size; ++slot) {
        const unsigned char *p = codec.data + slot * slot_size;
        EXPECT_EQ(be32(p), 0xEA000006u) << slot; // reset branches to its handler at 0x20
        for (int i = 0; i < 8; ++i) {
            // For a branch word the target is its own address plus 8 plus four times the low 24
            // bits: word 0 = 0xEA000006 gives 0 + 8 + 24 = 32; each target must land past the
            // vector table and inside the slot.
            const uint32_t target = 4 * i + 8 + 4 * (be32(p + 4 * i) & 0xFFFFFFu);
            EXPECT_GE(target, 32u);
            EXPECT_LT(target, uint32_t(slot_size));
        }
        // Trailing zero bytes are trimmed to find where the program ends, which must lie between
        // 16384 and slot_size - 1024 = 31744.
        int32_t end = slot_size;
        while (end > 0 && p[end - 1] == 0) --end;
        EXPECT_GE(end, 16384) << slot;
        EXPECT_LE(end, slot_size - 1024) << slot;
        programs.insert(std::string(reinterpret_cast<const char *>(p), size_t(end)));
    }
    // Six distinct strings for six slots means no two slot programs are equal.
    EXPECT_EQ(programs.size(), 6u);
}

TEST(StandIns, ConfigurationDataLooksRandom) {
    if (!FIRMWARE_IMAGES_ARE_STAND_INS) GTEST_SKIP() << "maker's files";
    for (int i : {0, 1, 3, 4}) {
        const image_entry &image = firmware_images[i];
        const int header = expected[i].header_length;
        // Samples 4096 bytes starting 8 past the header's end and requires more than 240 of the
        // 256 byte values to appear.
        std::set<unsigned char> seen(image.data + header + 8, image.data + header + 8 + 4096);
        EXPECT_GT(seen.size(), 240u) << i;
        // The two sets differ even where the chip is the same.
        if (i >= 3) {
            // Entry 3 is compared with 0 and entry 4 with 1, on their last 4096 bytes.
            const image_entry &other = firmware_images[i - 3];
            EXPECT_NE(std::memcmp(image.data + image.size - 4096, other.data + other.size - 4096, 4096), 0);
        }
    }
}

} // namespace
