#include "app/program.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstring>
#include <future>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/qt_serial_port.h"

namespace kalvex {
namespace {

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Monitor for the Kalvex three-channel digitizer.\n"
                       "Port numbers 1, 2, ... in the port list stand for the DEVICEs given "
                       "here, then for the machine's serial ports."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("DEVICE"),
                                 QStringLiteral("a serial device, e.g. /dev/ttyUSB0"),
                                 QStringLiteral("[DEVICE...]"));
}

// --help and --version answer without a window, so they work with no display.
bool onlyAsks(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"-h", "-?", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

void name(const WindowLayout& layout)
{
    QCoreApplication::setApplicationName(
        QString::fromUtf8(layout.program.data(), static_cast<qsizetype>(layout.program.size())));
    QCoreApplication::setApplicationVersion(QStringLiteral(KALVEX_VERSION));
}

}  // namespace

int runProgram(const WindowLayout& layout, const ProgramInfo& info, int argc, char** argv)
{
    if (onlyAsks(argc, argv)) {
        QCoreApplication core(argc, argv);
        name(layout);
        QCommandLineParser parser;
        describe(parser);
        parser.process(core);  // prints and exits
        return 0;
    }

    // Reading the font configuration and listing the serial ports are half
    // of start-up, and the window needs both before it is built; they run
    // while the display is connected.
    std::jthread fonts([] { FcInit(); });
    auto systemPorts = std::async(std::launch::async, &PortTable::systemDevices);
    QApplication app(argc, argv);
    name(layout);
    // The desktop entry installed for this program, so that a desktop shows
    // its icon and name for the window (Wayland matches on this id).
    QGuiApplication::setDesktopFileName(QStringLiteral("example.kalvex.") +
                                        QCoreApplication::applicationName());
    // One look on every desktop: the window tables assume it.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // A steady text cursor: the port list keeps the focus for hours while the
    // monitor waits, and a blinking one repaints it twice a second.
    QApplication::setCursorFlashTime(0);

    // Both done before the parser, which may exit on a bad option.
    std::vector<std::string> system = systemPorts.get();
    fonts.join();
    QCommandLineParser parser;
    describe(parser);
    parser.process(app);

    std::vector<std::string> devices;
    for (const QString& device : parser.positionalArguments())
        devices.push_back(device.toStdString());

    QtSerialPort port(PortTable::fromSystem(devices, std::move(system)));
    Form1 window(layout, port, info);
    window.show();
#ifdef __GLIBC__
    // The start-up threads leave malloc arenas of their own with freed
    // memory in them; given back once, it stays off the window's footprint.
    QTimer::singleShot(0, [] { malloc_trim(0); });
#endif
    return QApplication::exec();
}

}  // namespace kalvex
