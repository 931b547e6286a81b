#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "acquisition/loop_view.h"
#include "acquisition/read_loop.h"
#include "app/window_layout.h"
#include "dsp/spectrum_step.h"
#include "frame/frame_pipeline.h"
#include "platform/qt_device_watch.h"
#include "platform/qt_scheduler.h"
#include "state/monitor_state.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace kalvex {

class AboutDialog;
class Graph;
class QcpGraph;
class SerialPort;

// What a program brings beyond the shared code: the libraries only it links,
// for the About window, and the spectrum analyser where its layout has one.
struct ProgramInfo {
    QString extraLibraries;
    SpectrumFactory makeSpectrumAnalyser;
};

// The one main window of all three programs, built from a WindowLayout.
// Handlers keep the names of their controls; the work behind them lives in
// acquisition/ and display/.
class Form1 final : public QMainWindow, private LoopView {
    Q_OBJECT

public:
    Form1(const WindowLayout& layout, SerialPort& port, ProgramInfo info = {},
          QWidget* parent = nullptr);
    ~Form1() override;

    const MonitorState& state() const { return state_; }
    const WindowLayout& layout() const { return layout_; }
    ReadLoop& readLoop() { return loop_; }
    // Null where this program has no such control.
    QWidget* control(Ctl id) const { return controls_[static_cast<std::size_t>(id)]; }
    Graph* graph(Ctl id) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void buildMenus();
    void buildGraph(const ResolvedControl& control);
    void wireHandlers();
    void setFocusOrder();
    void makePortListEditable();

    void Form1_load();
    void Form1_unload();
    void Command1_click();
    void File_exit_click();
    void Help_about_click();
    void Combo1_click(int index);
    void cmdReadBlock_click();
    void Timer1_tick();
    void Timer2_tick();
    void Check1_click();
    void Check2_click();
    void Check4_click();
    void Check5_click();
    void Check6_click();
    void Check7_click();
    void Check8_click();
    void Check9_click();
    void Command2_click();
    void Command3_click();
    void Command4_click();
    void Command5_click();

    TimeGraphs timeGraphs() const;
    void rangeBoxClick(int box);
    void endProgram();
    void showText(Ctl box, const std::string& value);

    // The read loop's view: Text1..Text4, Frame3, Check2, the read and exit buttons.
    void showBytesWaiting(int count) override;
    void bytesWaitingMayChange() override;
    void showRate(int samplesPerSecond) override;
    void showFrameTime(const std::string& line) override;
    void showFrameCount(std::int32_t frames) override;
    void lockChannelChoice() override;
    void turnDcRemovalOff() override;
    void showReadingRuns() override;
    void reportPortFailure(const PortFailure& failure) override;

    template <class T>
    T* as(Ctl id) const;
    QCheckBox* check(Ctl id) const;
    QCheckBox* rangeBox(int box) const;
    QLineEdit* text(Ctl id) const;
    QPushButton* button(Ctl id) const;

    const WindowLayout& layout_;
    ProgramInfo info_;
    MonitorState state_;
    QtScheduler scheduler_{this};
    QtDeviceWatch deviceWatch_;
    SerialPort& port_;
    ReadLoop loop_;
    std::array<QWidget*, kControlCount> controls_{};
    std::array<std::unique_ptr<QcpGraph>, 6> graphs_;
    // Null in programs without the analyser.
    std::unique_ptr<SpectrumStep> spectrum_;
    std::unique_ptr<FramePipeline> pipeline_;
    QTimer timer1_;
    QTimer timer2_;
    QPointer<QMessageBox> portMessage_;
    QPointer<AboutDialog> about_;
};

}  // namespace kalvex
