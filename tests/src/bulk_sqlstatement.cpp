// The error step the test program's copy of DMPrefAttributeBatch calls
// (hidden inside the library as well); see bulk_public_layer.cpp.
#include "../../src/sqlstatement.cpp"
