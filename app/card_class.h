// How the card loop treats a board, from the device type and serial number it reports: upgrade
// it, ask whether to migrate it, or skip it. One table; the inventory tool reads the same one to
// tell what this program would do with a board.
#ifndef MORVAXUP_CARD_CLASS_H
#define MORVAXUP_CARD_CLASS_H

#include "qeloem.h"

// Upgrade modes handed through to the board with every flash request.
constexpr int upgrademode_raw_migration = 11; // a MorvaRAW of the 28 series becomes a MorvaX
constexpr int upgrademode_morvax = 12;
constexpr int upgrademode_sibling = 13; // the type 22 sibling of the 28 series

enum class card_action { upgrade, migrate, skip };

struct card_class {
    card_action action;
    int upgrademode; // what every flash request for this board carries
};

// Boards of the 28 serial series: serial / 1000000 == 28 (signed, toward zero).
constexpr bool in_series_28(int serial) { return serial / 1000000 == 28; }

struct card_class_rule {
    int devtype;
    bool needs_series_28;
    card_class result;
};

// Every device type not listed here is skipped.
constexpr card_class_rule card_class_rules[] = {
    {SV_DEVTYPE_MORVAPRIME, true, {card_action::upgrade, upgrademode_sibling}},
    {SV_DEVTYPE_MORVARAW, true, {card_action::migrate, upgrademode_raw_migration}},
    {SV_DEVTYPE_MORVAX, false, {card_action::upgrade, upgrademode_morvax}},
};

constexpr card_class classify_card(int devtype, int serial) {
    for (const card_class_rule &rule : card_class_rules)
        if (rule.devtype == devtype && (!rule.needs_series_28 || in_series_28(serial)))
            return rule.result;
    return {card_action::skip, upgrademode_morvax};
}

static_assert(classify_card(22, 28999999).action == card_action::upgrade);
static_assert(classify_card(22, 29000000).action == card_action::skip);
static_assert(classify_card(24, 28000500).upgrademode == upgrademode_raw_migration);

#endif
