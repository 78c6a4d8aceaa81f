// A plain window shown by the desktop mode until the real window flow exists.
#pragma once

namespace ovrin::ui {
int run_placeholder_window(int& argc, char** argv);
}
