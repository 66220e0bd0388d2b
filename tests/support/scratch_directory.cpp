/*
 * Makes a uniquely named directory on construction, reads and writes files in it by relative name,
 * and deletes the whole tree on destruction. A failed creation or write is recorded as a non-fatal
 * test failure, so the test runs on.
 */
#include "scratch_directory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string. An empty
    // TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorbex-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // With an error_code, a filesystem error does not throw out of the destructor, which would end
    // the test program.
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDirectory::writeFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(pathOf(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "could not write " << pathOf(name);
}

std::string ScratchDirectory::readFile(const std::string& name) const {
    std::ifstream in(pathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ScratchDirectory::exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(pathOf(name), ignored);
}

void ScratchDirectory::makeDirectory(const std::string& name) const {
    std::error_code error;
    std::filesystem::create_directories(pathOf(name), error);
    if (error) ADD_FAILURE() << "could not make directory " << pathOf(name);
}
