// quorbex: converts a digitizer block file into an IFF ILBM picture.
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run(arguments);
}
