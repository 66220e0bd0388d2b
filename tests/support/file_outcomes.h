// What a run left in its directory: the files it had to write, checked by kind,
// and every other file either as it was before the run or not there at all.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture_bytes.h"
#include "scratch_directory.h"

struct TestFile {
    std::string name;
    std::string bytes;
};

enum class Left {
    Picture,    // 72,504 bytes of FORM ILBM
    Scratch,    // the picture's ILBM contents, as the scratch file holds them
    BlockList,  // starts with its count line, CR LF line ends
    Empty,      // created or truncated, and nothing written
};

struct FileOutcome {
    std::string name;
    Left state;
};

inline void writeFiles(const ScratchDirectory& dir, const std::vector<TestFile>& files) {
    for (const TestFile& file : files) dir.writeFile(file.name, file.bytes);
}

// The regular files under the directory, as relative paths with "/".
inline std::set<std::string> listFiles(const ScratchDirectory& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            names.insert(std::filesystem::relative(it->path(), dir.path()).generic_string());
        }
    }
    return names;
}

// The names of everything right inside a directory: files, directories, links.
inline std::set<std::string> entriesIn(const std::string& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

inline void expectFilesLeft(const ScratchDirectory& dir, const std::vector<TestFile>& before,
                            const std::vector<FileOutcome>& outcomes) {
    std::set<std::string> allowed;
    for (const FileOutcome& outcome : outcomes) {
        allowed.insert(outcome.name);
        SCOPED_TRACE("file '" + outcome.name + "'");
        if (!dir.exists(outcome.name)) {
            ADD_FAILURE() << "not there";
            continue;
        }
        std::string bytes = dir.readFile(outcome.name);
        switch (outcome.state) {
        case Left::Picture:
            EXPECT_EQ(bytes.size(), kPictureBytes);
            EXPECT_EQ(bytes.substr(0, 4), "FORM");
            EXPECT_EQ(bytes.substr(8, 4), "ILBM");
            break;
        case Left::Scratch:
            EXPECT_EQ(bytes.size(), kScratchBytes);
            EXPECT_EQ(bytes.substr(0, 4), "ILBM");
            break;
        case Left::BlockList:
            EXPECT_EQ(bytes.substr(0, 1), "#");
            EXPECT_EQ(bytes.size() >= 2 ? bytes.substr(bytes.size() - 2) : bytes, "\r\n");
            break;
        case Left::Empty:
            EXPECT_EQ(bytes, "");
            break;
        }
    }
    for (const TestFile& file : before) {
        if (allowed.count(file.name) != 0) continue;
        allowed.insert(file.name);
        SCOPED_TRACE("file '" + file.name + "' must be left alone");
        EXPECT_TRUE(dir.exists(file.name));
        EXPECT_EQ(dir.readFile(file.name), file.bytes);
    }
    for (const std::string& name : listFiles(dir)) {
        EXPECT_EQ(allowed.count(name), 1u) << "unexpected file '" << name << "'";
    }
}
