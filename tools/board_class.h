// How morvaxup treats a board: its own table (app/card_class.h), under the inventory's names.
#ifndef QELINFO_BOARD_CLASS_H
#define QELINFO_BOARD_CLASS_H

#include "card_class.h"

namespace qelinfo {

using board_action = card_action;
using board_class = card_class;

constexpr board_class classify_board(int devtype, int serial) {
    return classify_card(devtype, serial);
}

} // namespace qelinfo

#endif
