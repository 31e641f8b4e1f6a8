// The database layer of the test program's copy of DMPrefAttributeBatch; see
// bulk_public_layer.cpp.
#include "../../src/dmsqlprefattributebatch.cpp"
