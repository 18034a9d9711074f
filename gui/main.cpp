#include <cstdio>

#include "gui/Services/DesktopVersion.h"

int main() {
    std::printf("kavel_desktop %s\n", kavel::gui::DesktopVersion().toUtf8().constData());
    return 0;
}
