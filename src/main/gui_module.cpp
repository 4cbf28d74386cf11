// The GUI module's entry: the executable loads this module for a windowed start only, so the
// child processes it starts never load the window libraries.
#include "main/startup.h"

#ifdef _WIN32
#define TOLV_GUI_EXPORT __declspec(dllexport)
#else
#define TOLV_GUI_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TOLV_GUI_EXPORT int tolv_gui_main(int argc, char** argv) {
    return tolv::app_main(argc, argv);
}
