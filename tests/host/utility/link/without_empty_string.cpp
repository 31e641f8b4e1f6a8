// A program that uses Util::TString but forgets the module's shared empty
// string. It must not link, and the linker's complaint must name the macro
// that cures it; tests/CMakeLists.txt builds it on demand and reads the
// linker's output.
#include "Util/tstring.h"

int main() {
    Util::TString<> text("forgotten");
    return static_cast<int>(text.length());
}
