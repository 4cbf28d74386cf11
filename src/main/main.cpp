#include "main/launch.h"

int main(int argc, char** argv) { return tolv::launch(argc, argv); }
