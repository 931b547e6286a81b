#include "app/program.h"

#include <QApplication>
#include <QCommandLineParser>

#include "platform/qt_serial_port.h"

namespace kalvex {

int runProgram(const WindowLayout& layout, const ProgramInfo& info, int argc, char** argv)
{
    QApplication app(argc, argv);
    // One look on every desktop: the window tables assume it.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // A steady text cursor: the port list keeps the focus for hours while the
    // monitor waits, and a blinking one repaints it twice a second.
    QApplication::setCursorFlashTime(0);
    const QString program = QString::fromUtf8(layout.program.data(), layout.program.size());
    QApplication::setApplicationName(program);
    QApplication::setApplicationVersion(QStringLiteral(KALVEX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Monitor for the Kalvex three-channel digitizer.\n"
                       "Port numbers 1, 2, ... in the port list stand for the DEVICEs given "
                       "here, then for the machine's serial ports."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("DEVICE"),
                                 QStringLiteral("a serial device, e.g. /dev/ttyUSB0"),
                                 QStringLiteral("[DEVICE...]"));
    parser.process(app);

    std::vector<std::string> devices;
    for (const QString& device : parser.positionalArguments())
        devices.push_back(device.toStdString());

    QtSerialPort port(PortTable::fromSystem(devices));
    Form1 window(layout, port, info);
    window.show();
    return QApplication::exec();
}

}  // namespace kalvex
