// Writing files so that a crash leaves either the old or the new content: the new content goes
// to a temporary file that is flushed to disk and then renamed over the old one.
#pragma once

#include <string>

namespace qelboard {

// Creates (or truncates) `path`, writes `content` in full and flushes it to the disk.
bool write_and_sync(const std::string &path, const std::string &content, std::string *error);
// Renames `temp` over `target` in one step and makes the rename itself durable.
bool publish_file(const std::string &temp, const std::string &target, std::string *error);
unsigned current_process_id();

} // namespace qelboard
