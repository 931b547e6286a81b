#include "app/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <future>

#include "acquisition/port_messages.h"
#include "app/about_dialog.h"
#include "app/controls.h"
#include "app/logo.h"
#include "display/display_controls.h"
#include "platform/qcp_graph.h"
#include "platform/qt_serial_port.h"
#include "state/start_values.h"

namespace kalvex {
namespace {

constexpr int kTimer1Interval = 50;  // ms

constexpr int graphIndex(Ctl id)
{
    return static_cast<int>(id) - static_cast<int>(Ctl::CW1);
}

// Only an item chosen from the open list opens a port: Return in the text
// field, the arrow and page keys on the closed list and the mouse wheel over
// it must not, or stray input would switch the line away from the digitizer.
// Alt+Down and F4 still open the list.
class ComboGuard final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Wheel) return true;
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            switch (key->key()) {
                case Qt::Key_Return:
                case Qt::Key_Enter:
                case Qt::Key_Up:
                case Qt::Key_PageUp:
                case Qt::Key_PageDown:
                    return true;
                case Qt::Key_Down:
                    return !(key->modifiers() & Qt::AltModifier);
                default:
                    break;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

Form1::Form1(const WindowLayout& layout, SerialPort& port, ProgramInfo info, QWidget* parent)
    : QMainWindow(parent),
      layout_(layout),
      info_(std::move(info)),
      port_(port),
      loop_(state_, port, scheduler_, *this, deviceWatch_)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8(kCaptionPrefix.data(), kCaptionPrefix.size()) +
                   QString::fromUtf8(kWebAddress.data(), kWebAddress.size()));
    setFont(toFont(kWindowFont));
    build();
    if (layout_.spectrumAnalyser && info_.makeSpectrumAnalyser)
        spectrum_ = info_.makeSpectrumAnalyser({graph(Ctl::CW4), graph(Ctl::CW5), graph(Ctl::CW6)});
    pipeline_ = std::make_unique<FramePipeline>(state_, timeGraphs(), spectrum_.get());
    loop_.setBlockHandler(
        [this](const FrameBlock& block) { pipeline_->run(block.bytes, block.set); });
    buildMenus();
    wireHandlers();
    setFocusOrder();
    makePortListEditable();

    // Timer1 refreshes Text1 50 ms after the count of bytes waiting may have
    // moved, and sleeps while it cannot: the same texts as a 50 ms poll,
    // without 20 wake-ups a second while the line is silent. It runs once
    // from the start, to show the count before any port is open.
    timer1_.setSingleShot(true);
    timer1_.start(kTimer1Interval);
    timer2_.start(60000);

    Form1_load();

    // A fixed layout: nothing moves when the window's size would change.
    adjustSize();
    setFixedSize(size());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

Form1::~Form1() = default;

TimeGraphs Form1::timeGraphs() const
{
    return {graph(Ctl::CW1), graph(Ctl::CW2), graph(Ctl::CW3)};
}

Graph* Form1::graph(Ctl id) const
{
    const int i = graphIndex(id);
    if (i < 0 || i >= static_cast<int>(graphs_.size())) return nullptr;
    return graphs_[static_cast<std::size_t>(i)].get();
}

template <class T>
T* Form1::as(Ctl id) const
{
    return qobject_cast<T*>(control(id));
}
QCheckBox* Form1::check(Ctl id) const
{
    return as<QCheckBox>(id);
}
QLineEdit* Form1::text(Ctl id) const
{
    return as<QLineEdit>(id);
}
QPushButton* Form1::button(Ctl id) const
{
    return as<QPushButton>(id);
}
QCheckBox* Form1::rangeBox(int box) const
{
    return check(static_cast<Ctl>(static_cast<int>(Ctl::Check7) + box));
}

void Form1::build()
{
    // Drawing the logo (its bold name loads a font of its own) takes as long
    // as a third of the controls; it is drawn on a thread meanwhile.
    auto logo = std::async(std::launch::async, renderLogo, logoRatio());
    auto* client = new QWidget(this);
    client->setFixedSize(twipsToPixels(layout_.clientWidth), twipsToPixels(layout_.clientHeight));
    setCentralWidget(client);

    for (int i = 0; i < kControlCount; ++i) {
        const auto control = resolve(layout_, static_cast<Ctl>(i));
        if (!control) continue;
        if (control->spec.kind == Kind::Graph) {
            buildGraph(*control);
            continue;
        }
        QWidget* parent =
            control->spec.container ? this->control(*control->spec.container) : client;
        controls_[static_cast<std::size_t>(i)] =
            buildControl(control->spec, control->place, parent);
    }

    as<QLabel>(Ctl::Image1)->setPixmap(QPixmap::fromImage(logo.get()));

    QComboBox* combo = as<QComboBox>(Ctl::Combo1);
    combo->setInsertPolicy(QComboBox::NoInsert);
    for (int n = 1; n <= kPortCount; ++n) {
        combo->addItem(QString::number(n));
        const std::string device = port_.deviceFor(n);
        combo->setItemData(
            n - 1,
            device.empty() ? tr("no device behind this number") : QString::fromStdString(device),
            Qt::ToolTipRole);
    }

    // Built ticked; start-up leaves them alone.
    check(Ctl::Check1)->setChecked(true);
    check(Ctl::Check2)->setChecked(true);
}

void Form1::makePortListEditable()
{
    // Made editable only once the focus order is set: ordering a list that
    // already has its text field drops the controls after it from the chain.
    QComboBox* combo = as<QComboBox>(Ctl::Combo1);
    combo->setEditable(true);
    combo->setCompleter(nullptr);
    combo->setCurrentIndex(-1);
    combo->setEditText(QStringLiteral("CommPort"));
    auto* guard = new ComboGuard(combo);
    combo->installEventFilter(guard);
    combo->lineEdit()->installEventFilter(guard);
}

void Form1::buildGraph(const ResolvedControl& control)
{
    GraphLook look;
    look.trace = toColor(control.spec.text.value_or(0x00FF00));
    look.background = palette().color(QPalette::Button);
    look.tickLabelFont = toFont(kGraphLabelFont);
    auto graph = std::make_unique<QcpGraph>(centralWidget(), look);
    QWidget* widget = graph->widget();
    widget->setObjectName(QString::fromUtf8(control.spec.name.data(), control.spec.name.size()));
    widget->setGeometry(toPixels(control.place));
    widget->setFocusPolicy(Qt::TabFocus);
    const auto id = static_cast<std::size_t>(control.spec.id);
    controls_[id] = widget;
    graphs_[static_cast<std::size_t>(graphIndex(control.spec.id))] = std::move(graph);
}

void Form1::buildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("File"));
    file->setObjectName(QStringLiteral("File"));
    QAction* exit = file->addAction(tr("Exit"));
    exit->setObjectName(QStringLiteral("File_exit"));
    connect(exit, &QAction::triggered, this, &Form1::File_exit_click);

    QMenu* help = menuBar()->addMenu(tr("Help"));
    help->setObjectName(QStringLiteral("Help"));
    QAction* about = help->addAction(tr("About"));
    about->setObjectName(QStringLiteral("Help_about"));
    connect(about, &QAction::triggered, this, &Form1::Help_about_click);
}

void Form1::wireHandlers()
{
    connect(button(Ctl::Command1), &QPushButton::clicked, this, &Form1::Command1_click);
    connect(button(Ctl::cmdReadBlock), &QPushButton::clicked, this, &Form1::cmdReadBlock_click);
    connect(as<QComboBox>(Ctl::Combo1), &QComboBox::activated, this, &Form1::Combo1_click);
    connect(button(Ctl::Command2), &QPushButton::clicked, this, &Form1::Command2_click);
    connect(button(Ctl::Command3), &QPushButton::clicked, this, &Form1::Command3_click);
    connect(button(Ctl::Command4), &QPushButton::clicked, this, &Form1::Command4_click);
    connect(button(Ctl::Command5), &QPushButton::clicked, this, &Form1::Command5_click);
    connect(&timer1_, &QTimer::timeout, this, &Form1::Timer1_tick);
    connect(&timer2_, &QTimer::timeout, this, &Form1::Timer2_tick);

    // A tick set from code runs the handler just as the operator's click does.
    const auto onToggle = [this](Ctl id, void (Form1::*handler)()) {
        connect(check(id), &QCheckBox::toggled, this, handler);
    };
    onToggle(Ctl::Check1, &Form1::Check1_click);
    onToggle(Ctl::Check2, &Form1::Check2_click);
    onToggle(Ctl::Check4, &Form1::Check4_click);
    onToggle(Ctl::Check5, &Form1::Check5_click);
    onToggle(Ctl::Check6, &Form1::Check6_click);
    onToggle(Ctl::Check7, &Form1::Check7_click);
    onToggle(Ctl::Check8, &Form1::Check8_click);
    onToggle(Ctl::Check9, &Form1::Check9_click);
}

void Form1::setFocusOrder()
{
    static constexpr Ctl kOrder[] = {
        Ctl::CW1,    Ctl::Command1, Ctl::CW2,      Ctl::CW3,      Ctl::cmdReadBlock,
        Ctl::Text4,  Ctl::Text3,    Ctl::Command2, Ctl::Command3, Ctl::Check1,
        Ctl::Combo1, Ctl::Check2,   Ctl::Command4, Ctl::Command5, Ctl::Text2,
        Ctl::Text1,  Ctl::Check4,   Ctl::Check5,   Ctl::Check6,   Ctl::Check7,
        Ctl::Check8, Ctl::Check9,   Ctl::CW4,      Ctl::CW5,      Ctl::CW6,
    };
    QWidget* previous = nullptr;
    for (Ctl id : kOrder) {
        QWidget* next = control(id);
        if (next == nullptr) continue;
        if (previous != nullptr) setTabOrder(previous, next);
        previous = next;
    }
}

void Form1::Form1_load()
{
    setWindowIcon(QIcon());
    state_.blockCount = kStartValues.blockCount;
    state_.countsPerVolt = kStartValues.countsPerVolt;
    state_.rangeDivisor = kStartValues.rangeDivisor;
    button(Ctl::Command2)->setEnabled(false);
    button(Ctl::Command3)->setEnabled(false);
    state_.removeDc = kStartValues.removeDc;
    button(Ctl::cmdReadBlock)->setEnabled(false);
    state_.timeWindow = kStartValues.timeWindow;
    check(Ctl::Check4)->setChecked(true);
    check(Ctl::Check5)->setChecked(true);
    check(Ctl::Check6)->setChecked(true);
    check(Ctl::Check8)->setChecked(true);
    state_.stripCount = kStartValues.stripCount;
    if (spectrum_) spectrum_->InitSpectra();
}

void Form1::closeEvent(QCloseEvent* event)
{
    Form1_unload();
    event->accept();
}

void Form1::Form1_unload()
{
    // The program ends with its main window, whatever else is open.
    if (about_) about_->close();
    if (portMessage_) portMessage_->close();
    endProgram();
}

void Form1::endProgram()
{
    loop_.stop();  // first: closing the port would wake Timer1 again
    timer1_.stop();
    timer2_.stop();
    QCoreApplication::exit(0);
}

void Form1::Command1_click()
{
    endProgram();
}
void Form1::File_exit_click()
{
    endProgram();
}

void Form1::Help_about_click()
{
    if (!about_) about_ = new AboutDialog(layout_.program, info_.extraLibraries, this);
    about_->show();
    about_->raise();
}

void Form1::Combo1_click(int index)
{
    bool ok = false;
    const int number = as<QComboBox>(Ctl::Combo1)->itemText(index).toInt(&ok);
    if (ok) loop_.choosePort(number);
}

void Form1::cmdReadBlock_click()
{
    loop_.readData();
}
void Form1::Timer1_tick()
{
    loop_.timer1Tick();
}
void Form1::Timer2_tick()
{
    loop_.timer2Tick();
}

void Form1::Check1_click()
{
    autoscaleClicked(check(Ctl::Check1)->isChecked(), timeGraphs(), [this](bool enabled) {
        button(Ctl::Command2)->setEnabled(enabled);
        button(Ctl::Command3)->setEnabled(enabled);
    });
}
void Form1::Command2_click()
{
    zoomOutClicked(timeGraphs());
}
void Form1::Command3_click()
{
    zoomInClicked(timeGraphs());
}
void Form1::Command4_click()
{
    timeShorterClicked(state_);
}
void Form1::Command5_click()
{
    timeLongerClicked(state_);
}

void Form1::Check2_click()
{
    removeDcClicked(state_, check(Ctl::Check2)->isChecked());
}
void Form1::Check4_click()
{
    channelClicked(state_, 1, check(Ctl::Check4)->isChecked());
}
void Form1::Check5_click()
{
    channelClicked(state_, 2, check(Ctl::Check5)->isChecked());
}
void Form1::Check6_click()
{
    channelClicked(state_, 3, check(Ctl::Check6)->isChecked());
}

void Form1::Check7_click()
{
    rangeBoxClick(0);
}
void Form1::Check8_click()
{
    rangeBoxClick(1);
}
void Form1::Check9_click()
{
    rangeBoxClick(2);
}

void Form1::rangeBoxClick(int box)
{
    rangeBoxClicked(state_, box, rangeBox(box)->isChecked(),
                    [this](int other) { rangeBox(other)->setChecked(false); });
}

void Form1::showBytesWaiting(int count)
{
    // Polled every 50 ms: repaint only when the count moves.
    const std::string value = std::to_string(count);
    if (text(Ctl::Text1)->text() != QString::fromStdString(value)) showText(Ctl::Text1, value);
}
void Form1::bytesWaitingMayChange()
{
    if (!timer1_.isActive()) timer1_.start(kTimer1Interval);
}
void Form1::showRate(int samplesPerSecond)
{
    showText(Ctl::Text2, std::to_string(samplesPerSecond));
}
void Form1::showFrameTime(const std::string& line)
{
    showText(Ctl::Text3, line);
}
void Form1::showFrameCount(std::int32_t frames)
{
    showText(Ctl::Text4, std::to_string(frames));
}

void Form1::showText(Ctl box, const std::string& value)
{
    QLineEdit* line = text(box);
    line->setText(QString::fromStdString(value));
    // A text wider than its box shows its beginning, not its end.
    line->setCursorPosition(0);
}

void Form1::lockChannelChoice()
{
    as<QGroupBox>(Ctl::Frame3)->setEnabled(false);
}
void Form1::turnDcRemovalOff()
{
    // Unticking runs Check2's click handler, as the operator's click would.
    check(Ctl::Check2)->setChecked(false);
}

void Form1::showReadingRuns()
{
    QPushButton* read = button(Ctl::cmdReadBlock);
    read->setEnabled(true);
    setButtonFace(read, kReadingFace);
    setButtonFace(button(Ctl::Command1), kExitReadingFace);
}

void Form1::reportPortFailure(const PortFailure& failure)
{
    const QString message = QString::fromStdString(portFailureMessage(failure));
    // Not modal: the window stays usable and no event loop runs inside this call.
    if (!portMessage_) {
        portMessage_ =
            new QMessageBox(QMessageBox::Warning, windowTitle(), QString(), QMessageBox::Ok, this);
        portMessage_->setObjectName(QStringLiteral("portMessage"));
        portMessage_->setWindowModality(Qt::NonModal);
        // A device path is shown as it is, and the command in it can be copied.
        portMessage_->setTextFormat(Qt::PlainText);
        portMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    portMessage_->setIcon(failure.kind == PortFailure::Kind::Back ? QMessageBox::Information
                                                                  : QMessageBox::Warning);
    portMessage_->setText(message);
    portMessage_->show();
    portMessage_->raise();
}

}  // namespace kalvex
