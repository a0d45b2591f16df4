// Compiled (syntax only) by the 32-bit Windows cross compiler: every
// static_assert on the host-visible layouts then checks the exact 32-bit
// figures, __stdcall and all.
#include "dizuvor9.h"
#include "instance/instance.h"

static_assert(sizeof(void *) == 4, "this check is meant for the 32-bit Windows target");
static_assert(sizeof(tarvo::DriverInstance) == 63196);
static_assert(sizeof(tarvo::StationRecord) == 60);
static_assert(sizeof(platform::LockStorage) == 24);
