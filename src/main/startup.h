#pragma once

#include "main/launch.h"

namespace tolv {

// The whole program: mode choice, start-up sequence, event loop. Returns the exit code.
int app_main(int argc, char** argv);

}  // namespace tolv
