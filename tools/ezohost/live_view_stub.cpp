// Stands in for the live view until it is built; the live view's own file
// replaces this one.
#include "view.h"

namespace ezohost {

__attribute__((weak)) std::unique_ptr<View> MakeLiveView(std::string *error) {
  *error = "this build has no live view";
  return nullptr;
}

}  // namespace ezohost
