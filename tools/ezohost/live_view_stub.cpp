// Stands in for the live view until it is built; the live view's own file
// replaces this one.
#include "view.h"

namespace ezohost {

// Weak, so the live view's own file wins where both are built (the Windows
// linker does not take a weak definition from its object archive: a plain one
// there).
#if defined(_WIN32)
#define EZOHOST_STUB
#else
#define EZOHOST_STUB __attribute__((weak))
#endif

EZOHOST_STUB std::unique_ptr<View> MakeLiveView(std::string *error) {
  *error = "this build has no live view";
  return nullptr;
}

}  // namespace ezohost
