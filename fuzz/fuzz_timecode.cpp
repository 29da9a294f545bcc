// Timecode texts as an operator types them. The word read back must hold BCD digits only, and a
// word written as text must read back as the same word.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qeloem.h"

namespace {

constexpr size_t text_size = 13; // the buffer size the text call asks for

bool all_bcd(uint32_t word) {
    for (int shift = 0; shift < 32; shift += 4)
        if (((word >> shift) & 0xF) > 9) return false;
    return true;
}

// A word that the text form shows completely: BCD fields within their bits, no flags.
uint32_t showable_word(FuzzedDataProvider &input) {
    auto field = [&input](int max_tens) {
        const auto tens = input.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(max_tens));
        const auto ones = input.ConsumeIntegralInRange<uint32_t>(0, 9);
        return tens << 4 | ones;
    };
    const uint32_t frames = field(3);
    const uint32_t seconds = field(7);
    const uint32_t minutes = field(7);
    const uint32_t hours = field(3);
    return hours << 24 | minutes << 16 | seconds << 8 | frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);

    // Text to word.
    const std::string text = input.ConsumeRandomLengthString(64);
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.c_str(), text.size() + 1);
    uint32_t word = 0xFFFFFFFFu;
    if (sv_timecode_from_text(nullptr, exact.get(), &word) != SV_OK) std::abort();
    if (!all_bcd(word)) std::abort();
    if (sv_timecode_from_text(nullptr, exact.get(), nullptr) != SV_OK) std::abort();

    // Any word to text: the text fits its 13 bytes whatever the word holds.
    std::unique_ptr<char[]> shown(new char[text_size]);
    if (sv_timecode_to_text(nullptr, input.ConsumeIntegral<uint32_t>(), shown.get()) != SV_OK)
        std::abort();
    if (std::strlen(shown.get()) >= text_size) std::abort();

    // A showable word survives the way to text and back.
    const uint32_t original = showable_word(input);
    sv_timecode_to_text(nullptr, original, shown.get());
    uint32_t back = 0;
    sv_timecode_from_text(nullptr, shown.get(), &back);
    if (back != original) std::abort();
    return 0;
}
