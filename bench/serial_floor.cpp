// serial_floor: the cost of receiving the line at all. Opens a device the way
// the monitor does, asks for frames once and drops whatever arrives, so a
// measurement of the monitor has a floor to stand on.
#include <QCoreApplication>
#include <QSerialPort>
#include <cstdio>

#include "platform/qt_serial_port.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: serial_floor DEVICE\n");
        return 2;
    }

    QSerialPort port;
    port.setPortName(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(kalvex::kBaudRate);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setReadBufferSize(kalvex::kReceiveBufferSize);
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "serial_floor: %s: %s\n", argv[1], qPrintable(port.errorString()));
        return 1;
    }

    // A fixed buffer: the floor must not pay for allocations the monitor may avoid.
    static char sink[4096];
    QObject::connect(&port, &QSerialPort::readyRead, [&port] {
        while (port.read(sink, sizeof sink) > 0) {
        }
    });
    QObject::connect(&port, &QSerialPort::errorOccurred, [&port](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::ResourceError && e != QSerialPort::ReadError) return;
        std::fprintf(stderr, "serial_floor: %s\n", qPrintable(port.errorString()));
        QCoreApplication::exit(1);
    });
    port.write(">", 1);
    return QCoreApplication::exec();
}
