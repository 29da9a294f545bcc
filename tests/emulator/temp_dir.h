// A fresh directory for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qelboard::test {

// Makes a unique directory under the system temp path with mkdtemp, which fills in the XXXXXX in
// place, and removes it recursively on destruction. A failed mkdtemp leaves path() empty and
// nothing is removed; copying is deleted so no two objects remove the same directory.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelboard-XXXXXX").string();
        if (char *made = mkdtemp(pattern.data()))
            path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace qelboard::test
