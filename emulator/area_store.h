// Flash areas kept in a state directory: <dir>/<board>/area<target>.json, one file per area,
// each replaced atomically (durable_file.h).
#pragma once

#include "sinks.h"

#include <string>

namespace qelboard {

class DirAreaStore : public AreaStore {
public:
    explicit DirAreaStore(std::string root) : root_(std::move(root)) {}

    // Creates the directory when needed and proves that files can be written in it.
    bool prepare(std::string *error);

    bool load(const std::string &board, std::map<int, FlashArea> *areas,
              std::string *error) override;
    bool save(const std::string &board, int target, const FlashArea &area,
              std::string *error) override;

    std::string area_path(const std::string &board, int target) const;

    // Text form of one area, as it is kept.
    static std::string encode(const FlashArea &area);
    static bool decode(const std::string &text, FlashArea *area, std::string *error);

protected:
    // Called when the new content is on disk under its temporary name, before it replaces the
    // old one. Tests use it to stop a process at the worst moment.
    virtual void before_publish() {}

private:
    std::string root_;
};

} // namespace qelboard
