// The standard streams of a POSIX program: a closed one would be taken by
// the next file opened, and a data file would then receive console text or
// be read as an answer. quorbex, quorbex-thumbnailer and quorbex-batch all
// begin by filling them.
#pragma once

// Opens the null device in place of a closed standard input, output or
// error; false, with the rest left as they are, when it cannot be opened.
bool openNullForClosedStandardStreams();
