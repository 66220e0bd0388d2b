// How every program of the house shows a name on the console.
#include "shown_name.h"

std::string shownName(const std::string& name) {
    std::string shown = name;
    for (char& c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}
