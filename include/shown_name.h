// A name as the console shows it, in quorbex and the programs beside it.
#pragma once

#include <string>

// Control bytes and DEL become '?', so that a name cannot move the cursor,
// recolour the terminal or forge a line. Files are always opened by the name
// itself.
std::string shownName(const std::string& name);
