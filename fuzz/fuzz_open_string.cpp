// Open strings from each place the library takes them from (the caller's argument, LUMSTAGE,
// ZENTAVID_CMD), with no board and no simulator in reach. Every text must end in a failure status
// with the handle left null: nothing may open, crash, read past the text or leak.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "qeloem.h"

namespace {

// What may come back when nothing is there to open.
constexpr int expected_statuses[] = {SV_ERROR_PARAMETER, SV_ERROR_SVOPENSTRING, SV_ERROR_OBSOLETE,
                                     SV_ERROR_DEVICENOTFOUND};

constexpr int programs[] = {1, 2, 5, 14, 0, -1, 0x1000000 | 7};

enum class source { argument, lumstage, zentavid, both_variables };

bool expected(int status) {
    for (int s : expected_statuses)
        if (s == status) return true;
    return false;
}

// The text in a buffer of its exact size, so that reading past its end is caught.
std::unique_ptr<char[]> exact_text(const std::string &text) {
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer;
}

// Sets an environment variable to a buffer of the value's exact size. setenv would keep every
// value it was ever given, so a long run would grow without end.
void set_variable(const char *name, const std::string &value) {
    static std::unique_ptr<char[]> held[2];
    std::unique_ptr<char[]> &slot = held[std::strcmp(name, "LUMSTAGE") == 0 ? 0 : 1];
    std::unique_ptr<char[]> entry = exact_text(std::string(name) + "=" + value);
    putenv(entry.get());
    slot = std::move(entry); // the old one left the environment with unsetenv or this putenv
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A namespace of our own: no device or simulator of anyone else can answer.
    std::string ns = "fuzz_open_" + std::to_string(getpid());
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
    unsetenv("QELOEM_DEBUG_OUTPUT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const auto from = static_cast<source>(input.ConsumeIntegralInRange<int>(0, 3));
    const int program = input.PickValueInArray(programs);
    const int opentype = input.ConsumeIntegral<int>();
    const bool public_call = input.ConsumeBool();
    const std::string text = input.ConsumeRemainingBytesAsString();
    const std::string cut = text.c_str(); // what a C caller can pass: up to the first NUL

    unsetenv("LUMSTAGE");
    unsetenv("ZENTAVID_CMD");
    std::unique_ptr<char[]> setup;
    switch (from) {
    case source::argument:
        setup = exact_text(cut);
        break;
    case source::lumstage:
        set_variable("LUMSTAGE", cut);
        break;
    case source::zentavid:
        set_variable("ZENTAVID_CMD", cut);
        break;
    case source::both_variables:
        // LUMSTAGE wins; ZENTAVID_CMD holds something that must not be looked at.
        set_variable("LUMSTAGE", cut);
        set_variable("ZENTAVID_CMD", "RAW,card:3");
        break;
    }

    if (public_call) {
        sv_handle *sv = sv_open(setup.get());
        if (sv != nullptr) std::abort(); // nothing is there to open
        return 0;
    }
    sv_handle *sv = reinterpret_cast<sv_handle *>(&sv); // must be overwritten with null
    const int status = sv_openex(&sv, setup.get(), program, opentype, 0, 0);
    if (sv != nullptr || !expected(status)) std::abort();
    return 0;
}
