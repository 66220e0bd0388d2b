/*
 * Test and held program talk through two files in a private directory: waitUntilHeld polls for
 * "held", and release answers by writing "go". The constructor and raiseThere only add environment
 * entries, so both must come before the program starts.
 */
#include "held_call.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

HeldCall::HeldCall(const std::string& call, std::vector<std::string> preload) : environment_(std::move(preload)) {
    environment_.push_back("QUORBEX_HOLD=" + call);
    environment_.push_back("QUORBEX_HOLD_DIR=" + directory_.path());
}

void HeldCall::raiseThere(const std::vector<int>& signals) {
    std::string list;
    for (int signal : signals) list += (list.empty() ? "" : ",") + std::to_string(signal);
    environment_.push_back("QUORBEX_HOLD_RAISE=" + list);
}

void HeldCall::dontWait() const { release(); }

bool HeldCall::waitUntilHeld(pid_t program) {
    for (int i = 0; i < 6000; ++i) {
        std::string held = directory_.readFile("held");
        // The closing newline marks a whole line; a file read half written is tried again next
        // turn.
        if (!held.empty() && held.back() == '\n') {
            std::size_t space = held.find(' ');
            std::size_t last = held.rfind(' ');
            path_ = held.substr(space + 1, last - space - 1);
            pid_ = static_cast<pid_t>(std::stol(held.substr(last + 1)));
            return true;
        }
        if (processEnded(program)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void HeldCall::release() const { directory_.writeFile("go", ""); }

bool processEnded(pid_t pid) {
    std::string stat;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::getline(in, stat);
    }
    // The command name may itself hold ")", so the last one counts: in "7 (a) b) Z 1" the state is
    // Z. A missing file leaves the text empty, which means ended.
    std::size_t state = stat.rfind(')');
    return state == std::string::npos || state + 2 >= stat.size() || stat[state + 2] == 'Z' || stat[state + 2] == 'X';
}
