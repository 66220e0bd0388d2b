// What a run of quorbex leaves for the program that started it: its exit
// status, and the scratch file it may leave in its current directory.
#pragma once

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitScratchNotRemoved = 255;

// In the current directory; the picture is built there and runs take turns at it.
constexpr char kScratchName[] = "quorbex.$$$";
