// What makes each of the batch's outputs whole, for its up-to-date rule and
// for the index pages, which show a picture only when it is whole. Each
// takes the file open for reading and its fstat.
#pragma once

#include <string>

#include <sys/stat.h>

// 72,504 bytes, "FORM" first.
bool pictureIsWhole(int file, const struct stat& status);
// Every entry its count line counts and nothing behind them, as readBlockListText reads it.
bool blockListIsWhole(int file, const struct stat& status);
// Any whole PNG, as png_file.h checks it.
bool pngIsWhole(int file, const struct stat& status);
// A whole PNG that says what was lost: a Warning text that is not empty.
bool salvagedPngIsWhole(int file, const struct stat& status);
// The same, with that text read into warning.
bool readWholeSalvagedPng(int file, std::string& warning);
