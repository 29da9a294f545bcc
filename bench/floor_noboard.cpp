// The least a run without any board can cost: the same text morvaxup prints when it finds no
// board, the one character it then reads, and its exit status, with nothing looked for.
#include <cstdio>

int main() {
    std::printf("MorvaX Upgrade version %s %s", __DATE__, __TIME__);
    std::printf(" (SW %d.%d.%d.%d)\n", 4, 7, 0, 0);
    std::printf("Upgrade to firmware %d.%d.%d.%d:'%s'\n", 2, 1, 13, 15, "20120306 2.1.13.15 2.0.19");
    std::printf("\n");
    std::printf("\n");
    std::printf("This upgrade is only for MorvaX\n");
    std::printf("\n");
    std::printf("ERROR: Could not open card, press 'Enter' to exit\n");
    std::printf("\n");
    std::printf("If you have any applications using the MorvaX please close them.\n");
    std::printf("Check that the driver is loaded, if not load the driver.\n");
    std::fflush(stdout);
    std::getchar();
    return -1;
}
