/*
 * Tests the SHA-256 hasher. The one-shot Sha256::of, turned into text by hex, must give fixed
 * digests for inputs from empty up to a million bytes. A Sha256 fed through two update calls, or
 * reused after reset, must finish with the same digest as the one-shot call.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        // hex renders the digest as lowercase hex text, which is compared character for character
        // with the expected string.
        EXPECT_EQ(Sha256::hex(Sha256::of(c.input.data(), c.input.size())), c.digest)
            << c.input.size() << " bytes";
    }
}

// Block and padding edges: lengths around 55, 56, 64 bytes, fed in every split.
TEST(Sha256, PiecewiseUpdatesGiveTheSameDigest) {
    std::string message;
    // A repeating alphabet gives 130 bytes that are not all alike, and each tested length takes a
    // prefix of it.
    for (int i = 0; i < 130; ++i)
        message.push_back(char('a' + i % 26));
    // Padding adds one byte plus an eight-byte length to 64-byte blocks. So 55 bytes still fit one
    // block while 56 spill into a second, and 119 and 120 do the same one block later.
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 130u}) {
        const auto whole = Sha256::of(message.data(), length);
        // The split runs from 0 to the full length, so empty updates at either end are included.
        for (size_t split = 0; split <= length; ++split) {
            Sha256 h;
            h.update(message.data(), split);
            h.update(message.data() + split, length - split);
            ASSERT_EQ(h.finish(), whole) << length << " split at " << split;
        }
    }
    Sha256 h;
    h.update("ab", 2);
    h.finish();
    // After finish and reset the hasher must start afresh, so "abc" gives its own digest with no
    // trace of "ab".
    h.reset();
    h.update("abc", 3);
    EXPECT_EQ(Sha256::hex(h.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace qel
