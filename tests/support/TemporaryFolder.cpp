/*
 * Implements the temporary folder and the file helpers that tests use alongside it. The
 * constructor has mkdtemp create a uniquely named folder from a fixed prefix under the parent, and
 * the destructor removes it with everything inside; the free functions list, read and write files,
 * each with its own rule for failure.
 */
#include "support/TemporaryFolder.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>

namespace varnello::testing {

TemporaryFolder::TemporaryFolder() : TemporaryFolder("/tmp") {}

TemporaryFolder::TemporaryFolder(const std::filesystem::path& parent) {
    // mkdtemp rewrites the trailing six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the created folder's name.
    std::string pattern = (parent / "varnello-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // errno is read straight after the failed call, before anything else can change it.
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Owner permissions are added back first so remove_all can enter and delete inside a folder a
    // test made read-only; both calls take an error_code, so the destructor does not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    // Reads the whole binary stream as chars, each becoming one byte of the vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Checked after writing, so a failure to open and a failure to write both end in the same
    // exception.
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    // When the file cannot be opened, nothing is inserted and the result is the empty string,
    // without throwing.
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const std::filesystem::path& file, std::string_view text) {
    // A bare file name has no parent path, so only a file with a folder part gets its folders
    // created.
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    writeBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

} // namespace varnello::testing
