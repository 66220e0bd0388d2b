// Writes the index pages of one TARGET as quorbex-batch does after a run, for
// the tests that look at them from outside: index_pages_driver TARGET [TITLE].
// Prints what was left alone or failed, one line each, then the counts; exits
// 1 when something failed.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "index_pages.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: index_pages_driver TARGET [TITLE]\n");
        return 2;
    }
    int target = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target < 0) {
        std::perror(argv[1]);
        return 2;
    }
    int lock = -1;
    std::string why;
    PagesLock got;
    while ((got = tryLockIndexPages(target, lock, why)) == PagesLock::Busy) usleep(20000);
    if (got == PagesLock::Failed) {
        std::fprintf(stderr, "%s: cannot be locked: %s\n", argv[1], why.c_str());
        return 2;
    }
    IndexPagesResult result = writeIndexPages(target, argc == 3 ? argv[2] : "", nullptr);
    unlockIndexPages(target, lock);
    close(target);
    for (const IndexPagesNote& note : result.leftAlone) {
        std::printf("left alone: %s: %s\n", note.path.c_str(), note.message.c_str());
    }
    for (const IndexPagesNote& note : result.failures) {
        std::printf("failed: %s: %s\n", note.path.c_str(), note.message.c_str());
    }
    std::printf("written %zu, removed %zu, pictures %zu\n", result.pagesWritten, result.pagesRemoved, result.pictures);
    return result.failures.empty() ? 0 : 1;
}
