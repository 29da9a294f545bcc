// Board files: the boards qelboard serves, as JSON (see README.md for every key).
#pragma once

#include "board_config.h"

#include <string>
#include <vector>

namespace qelboard {

// Reads a board file's text. On failure `error` reads "<name>:<line>: <what is wrong>".
bool parse_board_file(const std::string &text, const std::string &name,
                      std::vector<BoardConfig> *boards, std::string *error);
bool load_board_file(const std::string &path, std::vector<BoardConfig> *boards,
                     std::string *error);

} // namespace qelboard
