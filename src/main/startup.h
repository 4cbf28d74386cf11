#pragma once

#include "main/launch.h"

namespace tolv {

// The windowed program: start-up sequence and event loop (`launch` has run any child mode
// before). Returns the exit code.
int app_main(int argc, char** argv);

}  // namespace tolv
