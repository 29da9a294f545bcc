// How morvaxup treats a board, from the device type and serial number it reads: upgrade it,
// ask whether to migrate it, or skip it. The updater keeps this table private to its card loop,
// so the inventory carries the same rule here, in one table.
#ifndef QELINFO_BOARD_CLASS_H
#define QELINFO_BOARD_CLASS_H

#include "qeloem.h"

namespace qelinfo {

enum class board_action { upgrade, migrate, skip };

struct board_class {
    board_action action;
    int upgrademode; // what morvaxup hands to every flash request for this board
};

// Boards of this serial series: serial / 1000000 == 28.
constexpr int series_28 = 28;
constexpr int serial_series_divisor = 1000000;

constexpr bool in_series_28(int serial) { return serial / serial_series_divisor == series_28; }

struct board_class_rule {
    int devtype;
    bool needs_series_28;
    board_class result;
};

// Every device type not listed here is skipped.
constexpr board_class_rule board_class_rules[] = {
    {SV_DEVTYPE_MORVAPRIME, true, {board_action::upgrade, 13}},
    {SV_DEVTYPE_MORVARAW, true, {board_action::migrate, 11}},
    {SV_DEVTYPE_MORVAX, false, {board_action::upgrade, 12}},
};

constexpr board_class skipped_board{board_action::skip, 12};

constexpr board_class classify_board(int devtype, int serial) {
    for (const board_class_rule &rule : board_class_rules)
        if (rule.devtype == devtype && (!rule.needs_series_28 || in_series_28(serial)))
            return rule.result;
    return skipped_board;
}

} // namespace qelinfo

#endif
