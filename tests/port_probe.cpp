// kalvex_port_probe DEVICE: opens DEVICE as the monitor does and prints
// "open", or why it failed: the cause and, for a permission failure, the
// group. Lets a test open a device as another user than its own.
#include <QCoreApplication>
#include <cstdio>

#include "platform/qt_serial_port.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: kalvex_port_probe DEVICE\n");
        return 2;
    }
    kalvex::QtSerialPort port(kalvex::PortTable({argv[1]}));
    port.setCommPort(1);
    if (port.open()) {
        std::puts("open");
        return 0;
    }
    static const char* const kCauses[] = {"Other",      "NoDevice", "Missing",
                                          "Permission", "Busy",     "NotSerial"};
    const kalvex::OpenFailure failure = port.openFailure();
    std::printf("%s %s\n", kCauses[static_cast<int>(failure.cause)], failure.group.c_str());
    return 1;
}
