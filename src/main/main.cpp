/*
 * Hands the start to launch, passing app_main only when TOLV_GUI_BUILT_IN is defined.
 */
#include "main/launch.h"

#ifdef TOLV_GUI_BUILT_IN
#include "main/startup.h"

int main(int argc, char** argv) {
    return tolv::launch(argc, argv, &tolv::app_main);
}
#else
int main(int argc, char** argv) {
    return tolv::launch(argc, argv);
}
#endif
