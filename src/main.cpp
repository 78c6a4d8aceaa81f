// Entry point of the desktop program. Run modes: desktop (default), --agent, --desinstalar.
#include <cstring>
#include <iostream>

#include "base/log.h"
#include "ui/placeholder_window.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--desinstalar") == 0) return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--agent") == 0) return 2;
    }
    return ovrin::ui::run_placeholder_window(argc, argv);
}
