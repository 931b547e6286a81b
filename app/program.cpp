#include "app/program.h"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/qt_serial_port.h"

namespace kalvex {
namespace {

// Qt's own options, which QApplication takes off the command line itself:
// known here so that the line can be checked before there is an
// application, and listed by --help-all.
struct QtOption {
    const char* name;
    const char* value;  // nullptr for a switch
    const char* help;
};

const QtOption kQtOptions[] = {
    {"platform", "platformName[:options]", "QPA plugin, e.g. offscreen or xcb."},
    {"platformpluginpath", "path", "Path to the platform plugins."},
    {"platformtheme", "theme", "Platform theme."},
    {"plugin", "plugin", "Additional plugins to load, can be specified multiple times."},
    {"qwindowgeometry", "geometry", "Window geometry for the main window, like 100x100+50+50."},
    {"qwindowicon", "icon", "Default window icon."},
    {"qwindowtitle", "title", "Title of the first window."},
    {"reverse", nullptr, "Lays the window out right to left."},
    {"session", "session", "Restores the application from an earlier session."},
    {"style", "style", "Widget style (this program keeps Fusion)."},
    {"stylesheet", "stylesheet", "Style sheet for the widgets."},
    {"widgetcount", nullptr, "Prints the number of widgets left at the end."},
    {"testability", nullptr, "Loads the testability plugin."},
    {"qmljsdebugger", "value", "Activates the QML/JS debugger, e.g. port:1234[,block]."},
    // The X11 platform's.
    {"display", "display", "X11: display name, overrides $DISPLAY."},
    {"name", "name", "X11: instance name according to ICCCM 4.1.2.5."},
    {"visual", "id", "X11: ID of the visual to use."},
    {"nograb", nullptr, "X11: no mouse grabbing (useful in debuggers)."},
    {"dograb", nullptr, "X11: mouse grabbing even in a debugger."},
    {"geometry", "geometry", "X11: alias for -qwindowgeometry."},
    {"icon", "icon", "X11: alias for -qwindowicon."},
    {"title", "title", "X11: alias for -qwindowtitle."},
};

// Qt's options are hidden from --help, shown by --help-all.
void describe(QCommandLineParser& parser, bool withQtOptions)
{
    parser.setApplicationDescription(
        QStringLiteral("Monitor for the Kalvex three-channel digitizer.\n"
                       "Port numbers 1, 2, ... in the port list stand for the DEVICEs given "
                       "here, then for the machine's serial ports."));
    // Qt's options are words after one dash ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    for (const QtOption& o : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(o.name), QString::fromLatin1(o.help));
        if (o.value) option.setValueName(QString::fromLatin1(o.value));
        if (!withQtOptions) option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    parser.addPositionalArgument(QStringLiteral("DEVICE"),
                                 QStringLiteral("a serial device, e.g. /dev/ttyUSB0"),
                                 QStringLiteral("[DEVICE...]"));
}

QString programName(const WindowLayout& layout)
{
    return QString::fromUtf8(layout.program.data(), static_cast<qsizetype>(layout.program.size()));
}

void name(const WindowLayout& layout)
{
    QCoreApplication::setApplicationName(programName(layout));
    QCoreApplication::setApplicationVersion(QStringLiteral(KALVEX_VERSION));
}

// Qt ends a start without a display in qFatal, which aborts with advice to
// reinstall. What Qt says while the application is made is held back; if
// that is how it ends, the operator reads what to do instead.
class DisplayGuard {
public:
    explicit DisplayGuard(const QString& program)
    {
        program_ = program.toStdString();
        previous_ = qInstallMessageHandler(&hold);
    }
    ~DisplayGuard()
    {
        std::vector<Held> held;
        {
            std::lock_guard lock(mutex_);
            qInstallMessageHandler(previous_);
            released_ = true;
            held.swap(held_);
        }
        for (const Held& h : held) pass(h);
    }
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

private:
    struct Held {
        QtMsgType type;
        std::string file, function, category;
        int line;
        QString text;
    };

    static void pass(const Held& h)
    {
        const QMessageLogContext context(h.file.empty() ? nullptr : h.file.c_str(), h.line,
                                         h.function.empty() ? nullptr : h.function.c_str(),
                                         h.category.empty() ? nullptr : h.category.c_str());
        if (previous_) {
            previous_(h.type, context, h.text);
        } else {
            std::fputs(qPrintable(qFormatLogMessage(h.type, context, h.text)), stderr);
            std::fputc('\n', stderr);
        }
    }

    static void hold(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        Held h{type,
               context.file ? context.file : "",
               context.function ? context.function : "",
               context.category ? context.category : "",
               context.line,
               text};
        std::unique_lock lock(mutex_);
        if (released_) {
            lock.unlock();
            pass(h);
            return;
        }
        if (type != QtFatalMsg) {
            held_.push_back(std::move(h));
            return;
        }
        if (text.contains(QLatin1String("platform plugin"))) noDisplay();
        // Another fatal error: everything as Qt said it, then Qt's abort.
        for (const Held& before : held_) pass(before);
        held_.clear();
        pass(h);
    }

    [[noreturn]] static void noDisplay()
    {
        const char* p = program_.c_str();
        std::fprintf(stderr,
                     "%s needs a display; over ssh use ssh -X, or record with kalvex_record\n", p);
        for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
            if (const char* value = std::getenv(variable); value && *value)
                std::fprintf(stderr, "%s: %s=%s could not be opened\n", p, variable, value);
        std::fflush(stderr);
        // Nothing was made that needs undoing, and the start-up threads are still running.
        std::_Exit(1);
    }

    static inline std::mutex mutex_;
    static inline std::vector<Held> held_;
    static inline bool released_ = false;
    static inline QtMessageHandler previous_ = nullptr;
    static inline std::string program_;
};

}  // namespace

int runProgram(const WindowLayout& layout, const ProgramInfo& info, int argc, char** argv)
{
    // The whole line is checked before anything needs a display, so that a
    // mistake is told as one wherever the program runs.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString program = programName(layout);
    QCommandLineParser parser;
    describe(parser, false);
    if (!parser.parse(arguments)) {
        const QByteArray p = program.toLocal8Bit();
        std::fprintf(stderr, "%s: %s\nUsage: %s [DEVICE...]\nSee '%s --help' for the options.\n",
                     p.constData(), qPrintable(parser.errorText()), p.constData(), p.constData());
        return 1;
    }
    const bool all = parser.isSet(QStringLiteral("help-all"));
    if (all || parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version"))) {
        QCoreApplication core(argc, argv);
        name(layout);
        QCommandLineParser answer;
        describe(answer, all);
        if (parser.isSet(QStringLiteral("version"))) answer.showVersion();  // exits
        answer.showHelp(0);                                                 // exits
    }
    std::vector<std::string> devices;
    for (const QString& device : parser.positionalArguments())
        devices.push_back(device.toStdString());

    // Reading the font configuration and listing the serial ports are half
    // of start-up, and the window needs both before it is built; they run
    // while the display is connected.
    std::jthread fonts([] { FcInit(); });
    auto systemPorts = std::async(std::launch::async, &PortTable::systemDevices);
    std::optional<DisplayGuard> guard(std::in_place, program);
    QApplication app(argc, argv);
    guard.reset();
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

    std::vector<std::string> system = systemPorts.get();
    fonts.join();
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
