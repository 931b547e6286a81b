// minimal_window: one empty main window, started like the monitor (same
// style and cursor settings), so the monitor's start-up has a yardstick.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setCursorFlashTime(0);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("minimal_window"));
    window.resize(640, 480);
    window.show();
    return QApplication::exec();
}
