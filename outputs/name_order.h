// Names as people and file systems compare them: letter case folded as a
// file system that folds it compares names, and the order in which the index
// pages and the console show names.
#pragma once

#include <string>

// The upper case of the letters of Latin, Greek and Cyrillic script, the same
// on every machine; a byte that is no UTF-8 stands for itself.
std::string foldLetterCase(const std::string& name);

// The order names are shown in: letter case folded, runs of digits compared
// as numbers (SCAN2, scan3, SCAN10), and names alike so far by their bytes,
// so that the order is total and the same on every run.
bool comesBefore(const std::string& a, const std::string& b);
// The same for paths, one part between "/" at a time: a folder's names
// together, as the pages show them.
bool pathComesBefore(const std::string& a, const std::string& b);
