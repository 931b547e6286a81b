// The pixel places the GUI scripts read (layout_places.sh, made at build time)
// against the real window's widgets: a script that clicks or reads a control
// finds it where the window put it.
#include <gtest/gtest.h>

#include <QRect>
#include <QWidget>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "app/form1.h"
#include "fakes/fakes.h"

namespace kalvex {
namespace {

using Places = std::map<std::string, QRect>;

// Each program's branch of kalvex_places: client=(w h) as a rectangle at 0,0
// under the name "client", and NAME=(left top width height).
std::map<std::string, Places> readPlaces(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    const std::regex branch(R"(^\s*(kalvex_\w+)\)$)");
    const std::regex client(R"(^\s*client=\((\d+) (\d+)\)$)");
    const std::regex place(R"(^\s*(\w+)=\((\d+) (\d+) (\d+) (\d+)\)$)");
    std::map<std::string, Places> programs;
    Places* current = nullptr;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, branch)) {
            current = &programs[m[1]];
        } else if (current && std::regex_match(line, m, client)) {
            (*current)["client"] = QRect(0, 0, std::stoi(m[1]), std::stoi(m[2]));
        } else if (current && std::regex_match(line, m, place)) {
            (*current)[m[1]] =
                QRect(std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]));
        } else if (line.find(";;") != std::string::npos) {
            current = nullptr;
        }
    }
    return programs;
}

// What the window built, in its client area's pixels.
Places placesOf(const Form1& w)
{
    Places places;
    const QWidget* client = w.centralWidget();
    places["client"] = QRect(QPoint(0, 0), client->size());
    for (int i = 0; i < kControlCount; ++i) {
        const QWidget* widget = w.control(static_cast<Ctl>(i));
        if (widget == nullptr) continue;
        places[widget->objectName().toStdString()] =
            QRect(widget->mapTo(client, QPoint(0, 0)), widget->size());
    }
    return places;
}

std::string describe(const Places& places)
{
    std::string text;
    for (const auto& [name, r] : places)
        text += name + "=(" + std::to_string(r.x()) + ' ' + std::to_string(r.y()) + ' ' +
                std::to_string(r.width()) + ' ' + std::to_string(r.height()) + ")\n";
    return text;
}

TEST(LayoutPlaces, TheScriptsFileMatchesEveryProgramsWindow)
{
    const auto programs = readPlaces(KALVEX_LAYOUT_PLACES_PATH);
    ASSERT_EQ(programs.size(), 3u);
    for (const WindowLayout* layout : {&kSpectrumLayout, &kMiniLayout, &kWideLayout}) {
        const std::string program(layout->program);
        SCOPED_TRACE(program);
        testing::FakePort port;
        Form1 w(*layout, port);
        const auto file = programs.find(program);
        ASSERT_NE(file, programs.end());
        EXPECT_EQ(describe(file->second), describe(placesOf(w)));
    }
}

}  // namespace
}  // namespace kalvex
