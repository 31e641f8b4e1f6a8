// DMPrefAttributeBatch is internal to libDMTavlin.so (hidden), so the test
// program builds its own copy of the class from the library's very sources;
// the copy inside the library stays separate and is what the DBPreferences
// entry points call. One translation unit per source file, as in the library.
#include "../../src/dmprefattributebatch.cpp"
