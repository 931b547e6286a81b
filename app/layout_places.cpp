// Writes the window tables' pixel places as a shell file, so that the scripts
// that drive a window with the mouse or read its pixels take them from the
// tables instead of keeping copies of their own.
//   kalvex_layout_places OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "app/window_layout.h"

namespace {

using namespace kalvex;

const WindowLayout* const kLayouts[] = {&kSpectrumLayout, &kMiniLayout, &kWideLayout};

// The place within the client area, as the window builds it: each number is
// converted on its own and a child lies within its container.
Place inClientArea(const WindowLayout& layout, const ResolvedControl& control)
{
    const Place& p = control.place;
    Place px{p.id, twipsToPixels(p.left), twipsToPixels(p.top), twipsToPixels(p.width),
             twipsToPixels(p.height)};
    if (control.spec.container) {
        const auto container = resolve(layout, *control.spec.container);
        if (container) {
            const Place outer = inClientArea(layout, *container);
            px.left += outer.left;
            px.top += outer.top;
        }
    }
    return px;
}

void write(std::ostream& out)
{
    out << "# Made by kalvex_layout_places from app/window_layout.cpp at build time.\n"
           "# kalvex_places PROGRAM sets client=(WIDTH HEIGHT) and, for every control\n"
           "# PROGRAM has, NAME=(LEFT TOP WIDTH HEIGHT): pixels at scale 1 within the\n"
           "# client area, which lies below the menu bar. It unsets the others.\n"
           "kalvex_places() {\n";
    // A control of the program asked for before must not linger.
    std::set<std::string_view> names;
    for (const WindowLayout* layout : kLayouts)
        for (int i = 0; i < kControlCount; ++i)
            if (const auto control = resolve(*layout, static_cast<Ctl>(i)))
                names.insert(control->spec.name);
    out << "    unset client";
    for (std::string_view name : names) out << ' ' << name;
    out << "\n"
           "    case $1 in\n";
    for (const WindowLayout* layout : kLayouts) {
        out << "    " << layout->program << ")\n";
        out << "        client=(" << twipsToPixels(layout->clientWidth) << ' '
            << twipsToPixels(layout->clientHeight) << ")\n";
        for (int i = 0; i < kControlCount; ++i) {
            const auto control = resolve(*layout, static_cast<Ctl>(i));
            if (!control) continue;
            const Place px = inClientArea(*layout, *control);
            out << "        " << control->spec.name << "=(" << px.left << ' ' << px.top << ' '
                << px.width << ' ' << px.height << ")\n";
        }
        out << "        ;;\n";
    }
    out << "    *)\n"
           "        echo \"kalvex_places: no layout for '$1'\" >&2\n"
           "        return 1\n"
           "        ;;\n"
           "    esac\n"
           "}\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: kalvex_layout_places OUTPUT\n";
        return 2;
    }
    // Written beside the output and renamed, so a script never sources half a file.
    const std::string temporary = std::string(argv[1]) + ".new";
    {
        std::ofstream out(temporary);
        write(out);
        out.close();
        if (!out) {
            std::cerr << "kalvex_layout_places: cannot write " << temporary << '\n';
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
