#include "main/startup.h"

int main(int argc, char** argv) { return tolv::app_main(argc, argv); }
