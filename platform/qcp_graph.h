#pragma once

#include <qcustomplot.h>

#include <QColor>
#include <QFont>
#include <QPointer>

#include "platform/graph.h"

class QWidget;

namespace kalvex {

// How one graph looks. The window passes the trace colour, its button-face
// colour as background and its tick-label font.
struct GraphLook {
    QColor trace{0xFFFF00};
    QColor background{0xF0F0F0};
    QFont tickLabelFont = [] {
        QFont font(QStringLiteral("Arial"));
        font.setPointSizeF(8.25);
        return font;
    }();
};

// Graph drawn by a QCustomPlot widget. The widget is a child of the given
// parent and is destroyed with this object; place it through widget().
class QcpGraph final : public Graph {
public:
    QcpGraph(QWidget* parent, const GraphLook& look);
    ~QcpGraph() override;

    QcpGraph(const QcpGraph&) = delete;
    QcpGraph& operator=(const QcpGraph&) = delete;

    void plot(std::span<const double> values) override;

    void setTimeMinimum(double value) override;
    void setTimeMaximum(double value) override;

    void setValueMaximum(double value) override;
    void setValueMinimum(double value) override;
    double valueMaximum() const override;
    double valueMinimum() const override;
    void setValueAutoscale() override;

    QCustomPlot* widget() const;
    QCPGraph* trace() const;
    // What the axes show, which can differ from what was written while a
    // written minimum is above the written maximum.
    QCPRange timeRange() const;
    QCPRange valueRange() const;
    bool timeAutoscale() const;
    bool valueAutoscale() const;

private:
    // Extent of the finite entries of the last plot.
    struct Extent {
        bool any = false;
        double firstKey = 0.0;
        double lastKey = 0.0;
        double lowest = 0.0;
        double highest = 0.0;
    };

    void fitValueAxis();

    QPointer<QCustomPlot> plot_;
    QCPGraph* trace_ = nullptr;
    Extent extent_;
    bool timeAutoscale_ = true;
    bool valueAutoscale_ = true;
    // Bounds as last written or fitted, kept apart from the axes because
    // QCPRange swaps a lower bound that is above the upper one.
    double timeMinimum_ = 0.0;
    double timeMaximum_ = 10.0;
    double valueMinimum_ = 0.0;
    double valueMaximum_ = 10.0;
};

}  // namespace kalvex
