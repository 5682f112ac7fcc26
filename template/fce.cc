// The engine's function table ("#NAME(...)" calls, looked up ignoring letter case, in order).
// Functions join this table as they are built; a context may point at another table.
#include "zrtemplate/kol.h"

const FceTable& DefaultFceTable() {
  static const FceTable table{};
  return table;
}
