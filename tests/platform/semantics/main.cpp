// Entry of the Windows-semantics tests: "--child ..." runs one side of a two-process case,
// anything else runs the tests.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "semantics.h"

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0)
        return semantics::child_main(std::vector<std::string>(argv + 2, argv + argc));
#ifndef _WIN32
    // Named objects of this program (and of the children it starts) live in a namespace of
    // their own, away from other programs run at the same time.
    std::string ns = "sem" + std::to_string(getpid());
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
