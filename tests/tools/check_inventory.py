#!/usr/bin/env python3
"""Checks a document written by `qelinfo --json` against what the scenario's boards must show.

Usage: check_inventory.py FILE SCENARIO
  inventory     the boards of boards/inventory.json, all sixteen open strings visited
  single_raw    only RAW,card:0 of boards/inventory.json
  single_pci    only PCI,card:0 of boards/inventory.json (served alone, as by the simulator)
  none          no board found
  usage:TEXT    bad usage; the error names TEXT
Exits 0 when every check holds, 1 with the failed checks listed otherwise. Standard library only.
"""

import json
import re
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def expect(actual, expected, what):
    check(actual == expected, f"{what}: {actual!r} != {expected!r}")


RELEASE = "2.1.13.15"
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d$")
TEXT_OK = "SV_OK"
# PCI,card:0: old firmware, with one area at the release and two that only look like it (a
# capital letter in the description, a release one fix short).
PCI0_AREAS = [
    ("2.1.12.5", "virtex   20110913 ct3"),
    ("2.1.12.5", "spartan  20110301 2.0.18"),
    ("2.1.12.5", "firmware"),
    ("2.1.13.15", "Virtex   20110913 pciid80"),
    ("2.1.13.14", "spartan  20101215 1.10.3"),
    ("2.1.13.15", "firmware"),
]
# The emulator's own descriptions of old areas are its business: only the versions are checked.
OLD_AREAS = [("2.1.12.5", None)] * 6
# RAW,card:0: a partial upgrade, area 5 (module 6) still old; morvaxup's verification passes it.
RAW0_AREAS = [
    (RELEASE, "virtex   20120305 ct4"),
    (RELEASE, "spartan  20110628 2.0.19"),
    ("2.1.12.5", "firmware"),
    (RELEASE, "virtex   20110913 pciid80"),
    (RELEASE, "spartan  20101215 1.10.3"),
    (RELEASE, "firmware"),
]
NEW_AREAS = [
    (RELEASE, "virtex   20120305 ct4"),
    (RELEASE, "spartan  20110628 2.0.19"),
    (RELEASE, "firmware"),
    (RELEASE, "virtex   20110913 pciid80"),
    (RELEASE, "spartan  20101215 1.10.3"),
    (RELEASE, "firmware"),
]


def check_item(board, key, value, what):
    expect(board.get(key), {"value": value} if not isinstance(value, dict) else value, what)


def check_error_item(board, key, code, what):
    item = board.get(key, {})
    check("value" not in item, f"{what}: a failed query has no value")
    expect(item.get("error", {}).get("code"), code, f"{what}: error code")
    check(item.get("error", {}).get("text", "").startswith("SV_ERROR_"), f"{what}: error text")


def check_versions(board, name, driver, pci, clock, areas, count=10):
    versions = board["versions"]
    expect(len(versions), count, f"{name}: version entries")
    expect([(v["device"], v["module"]) for v in versions], [(0, m) for m in range(count)],
           f"{name}: devices and modules in order")
    library = versions[0]
    expect((library["name"], library["version"], library["description"]),
           ("clib-oem", "4.7.0.0", "DebugVersion"), f"{name}: library entry")
    check(STAMP.match(library["date"] or ""), f"{name}: library build stamp {library['date']!r}")
    # Descriptions of None are not checked.
    expected = [
        ("qeldriver", driver, None),
        ("pciversion", pci, None),
        ("clock", clock, None),
    ] + [("flash", version, text) for version, text in areas]
    for entry, (module, version, description) in zip(versions[1:], expected):
        what = f"{name}: module {entry['module']}"
        expect((entry["name"], entry["version"]), (module, version), what)
        if description is not None:
            expect(entry["description"], description, f"{what}: description")
        check(STAMP.match(entry["date"] or ""), f"{what}: date {entry['date']!r}")
        expect(entry["beta"], False, f"{what}: beta")


def check_board(board, name, devtype, label, serial, chip, flashsize, driver="4.7.0.0"):
    expect(board["open_string"], name.replace("PCI", "PCI,card:").replace("RAW", "RAW,card:"),
           f"{name}: open string")
    check_item(board, "device_type", {"value": devtype, "label": label}, f"{name}: device type")
    if serial is not None:
        check_item(board, "serial_number", serial, f"{name}: serial")
    check_item(board, "chip", {"value": chip, "hex": hex(chip)}, f"{name}: chip")
    check_item(board, "flash_size", flashsize, f"{name}: flash size")
    major, minor, patch, fix = (int(p) for p in driver.split("."))
    word = (fix << 24) | (major << 16) | (minor << 8) | patch
    check_item(board, "driver_version", {"value": word, "text": driver}, f"{name}: driver")


def check_verify_ok(board, name):
    expect(board["version_verify"], {"code": 0, "text": TEXT_OK, "message": ""},
           f"{name}: version verify")


def check_release(board, name, state, areas, missing_modules, entries=6):
    """The release's state, the flash entries without it (by module, in walk order), and
    morvaxup's own 3-area verification kept apart."""
    release = board["release"]
    expect({k: release.get(k) for k in ("version", "state", "installed", "flash_areas",
                                        "flash_entries", "morvaxup_verification")},
           {"version": RELEASE, "state": state, "installed": state == "installed",
            "flash_areas": areas, "flash_entries": entries,
            "morvaxup_verification": {"needs": 3, "passes": areas >= 3}},
           f"{name}: release")
    expect([m["module"] for m in release.get("missing", [])], missing_modules,
           f"{name}: flash entries without the release")
    by_module = {v["module"]: v for v in board["versions"]}
    for m in release.get("missing", []):
        entry = by_module.get(m["module"], {})
        expect((m["version"], m["description"]), (entry.get("version"), entry.get("description")),
               f"{name}: missing module {m['module']}")


def upgrade(mode, chip_supported=True, blocked_by=None):
    return {"action": "migrate" if mode == 11 else "upgrade", "upgrademode": mode,
            "chip_supported": chip_supported, "blocked_by": blocked_by}


def check_raw0(board):
    check_board(board, "RAW0", 24, "?", 28000500, 0x10010, 33554432)
    check_versions(board, "RAW0", "4.7.0.0", "2.1.12.5", "2.0.18.0", RAW0_AREAS)
    check_verify_ok(board, "RAW0")
    expect(board["verdict"], upgrade(11), "RAW0: verdict")
    check_release(board, "RAW0", "partial", 5, [6])


def check_pci0(b):
    check_board(b, "PCI0", 23, "MorvaX", 23000042, 0x10010, 33554432)
    check_versions(b, "PCI0", "4.7.0.0", "2.1.12.5", "2.0.18.0", PCI0_AREAS)
    expect((b["versions_end"], b["versions_cut"]), (None, False), "PCI0: walk ran to its counts")
    check_verify_ok(b, "PCI0")
    expect(b["verdict"], upgrade(12), "PCI0: verdict")
    check_release(b, "PCI0", "partial", 1, [4, 5, 6, 7, 8])


def check_inventory(doc):
    boards = {b["open_string"]: b for b in doc["boards"]}
    expect([b["open_string"] for b in doc["boards"]],
           ["PCI,card:0", "RAW,card:0", "PCI,card:1", "RAW,card:1", "PCI,card:2", "RAW,card:2",
            "PCI,card:3", "PCI,card:4"], "boards in visiting order")
    expect(doc["boards_found"], 8, "boards_found")
    expect(doc["morvaxup_stops_at"], "RAW,card:2", "morvaxup_stops_at")

    check_pci0(boards["PCI,card:0"])

    check_raw0(boards["RAW,card:0"])

    b = boards["PCI,card:1"]
    check_board(b, "PCI1", 23, "MorvaX", 23000043, 0x10010, 33554432)
    check_versions(b, "PCI1", "4.7.0.0", RELEASE, "2.0.19.0", NEW_AREAS)
    expect(b["verdict"], upgrade(12), "PCI1: verdict")
    check_release(b, "PCI1", "installed", 6, [])

    b = boards["RAW,card:1"]
    check_board(b, "RAW1", 22, "MorvaPrime", 28999999, 0x10011, 16777216)
    expect(b["verdict"], upgrade(13, chip_supported=False), "RAW1: verdict")
    check_release(b, "RAW1", "absent", 0, [4, 5, 6, 7, 8, 9])

    b = boards["PCI,card:2"]
    check_board(b, "PCI2", 5, b["device_type"].get("label"), 5000017, 0x2010, 8388608,
                driver="4.6.2.0")
    check(b["device_type"].get("label") not in (None, "", "?"), "PCI2: type 5 has a label")
    expect(b["version_verify"]["code"], 147, "PCI2: version verify code")
    expect(b["version_verify"]["message"], "Driver version = 4.6.2.0 != DLL version 4.7.0.0",
           "PCI2: version verify message")
    expect(b["verdict"], {"action": "skip"}, "PCI2: verdict")

    b = boards["RAW,card:2"]
    check_error_item(b, "device_type", 83, "RAW2: device type")
    check_item(b, "serial_number", 24000001, "RAW2: serial")
    expect(b["verdict"], {"action": "stop"}, "RAW2: verdict")

    b = boards["PCI,card:3"]
    check_board(b, "PCI3", 23, "MorvaX", None, 0x10010, 33554432)
    check_error_item(b, "serial_number", 3, "PCI3: serial")
    expect(b["verdict"], upgrade(12, blocked_by="serial_number"), "PCI3: verdict")

    b = boards["PCI,card:4"]
    check_versions(b, "PCI4", "4.7.0.0", "2.1.12.5", "2.0.18.0", OLD_AREAS[:2], count=6)
    expect(b["versions_end"]["code"], 83, "PCI4: the walk ended on the injected error")
    check(b["versions_end"]["text"].startswith("SV_ERROR_IOCTL_FAILED"), "PCI4: its text")
    expect(b["verdict"], upgrade(12), "PCI4: verdict")


def check_single_raw(doc):
    expect(doc["boards_found"], 1, "boards_found")
    expect(doc["morvaxup_stops_at"], None, "morvaxup_stops_at")
    expect(len(doc["boards"]), 1, "one board")
    if doc["boards"]:
        check_raw0(doc["boards"][0])


def check_single_pci(doc):
    expect(doc["boards_found"], 1, "boards_found")
    expect(doc["morvaxup_stops_at"], None, "morvaxup_stops_at")
    expect(len(doc["boards"]), 1, "one board")
    if doc["boards"]:
        check_pci0(doc["boards"][0])


def check_none(doc):
    expect(doc, {"boards": [], "boards_found": 0, "morvaxup_stops_at": None}, "document")


def main():
    path, scenario = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Exactly one document: json.loads refuses anything after it.
    doc = json.loads(text)
    if scenario.startswith("usage:"):
        expect(list(doc), ["error"], "usage error document keys")
        check(scenario[len("usage:"):] in doc.get("error", ""), f"usage error text {doc!r}")
    else:
        {"inventory": check_inventory, "single_raw": check_single_raw,
         "single_pci": check_single_pci,
         "none": check_none}[scenario](doc)
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
