#pragma once

// The drum's window: the rows, the amplitude's buttons and keys, the filter,
// a row's samples in a strip graph below when clicked, and the day files
// followed each second.
#include <QMainWindow>
#include <QWidget>
#include <memory>

#include "drum/drum_data.h"
#include "drum/live_link.h"
#include "drum/options.h"
#include "drum/painter.h"

class QCustomPlot;
class QComboBox;
class QLabel;

namespace kalvex::drum {

class DrumView : public QWidget {
    Q_OBJECT
public:
    DrumView(const DrumData& data, const DrawOptions& options, QWidget* parent = nullptr);
    DrumGeometry geometryNow() const;
    void setOptions(const DrawOptions& options) { options_ = options; }

signals:
    void rowClicked(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    const DrumData& data_;
    DrawOptions options_;
};

class DrumWindow : public QMainWindow {
    Q_OBJECT
public:
    // `serverHours`: the archive cannot be read, the hours come from the server.
    DrumWindow(DrumOptions options, std::unique_ptr<DrumData> data, DrawOptions draw,
               QString notice, bool serverHours = false);

    const DrumData& data() const { return *data_; }
    const LiveLink* link() const { return link_; }

    void louder();
    void quieter();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyScale();
    void changeFilter(const QString& text);
    void followFiles();
    void liveRecord(const QByteArray& record);
    void repaintNew(const Rows& before, bool strip);
    std::int64_t liveFrom() const;
    void showRow(int row);
    void snapshotIfDue();

    DrumOptions options_;
    std::unique_ptr<DrumData> data_;
    DrawOptions draw_;
    double autoUnits_ = 1, factor_ = 1;
    DrumView* view_ = nullptr;
    QCustomPlot* strip_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLabel* status_ = nullptr;
    int zoomRow_ = -1;
    std::int64_t lastSnapshot_ = 0;
    std::int64_t shownLatest_ = 0, stripLatest_ = 0;
    LiveLink* link_ = nullptr;
    bool serverHours_ = false;
    bool scaled_ = false;  // the scale comes from samples, not a stand-in
};

}  // namespace kalvex::drum
