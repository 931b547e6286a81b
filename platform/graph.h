#pragma once

#include <span>

namespace kalvex {

// One graph with a time axis (x), a value axis (y) and one trace. Both axes
// autoscale until a range is written; a written range ends autoscale for that
// axis. Entries that are NaN were never written and are not drawn.
class Graph {
public:
    virtual ~Graph() = default;

    // Replaces the trace: element i is drawn at time-axis position i.
    virtual void plot(std::span<const double> values) = 0;

    virtual void setTimeMinimum(double value) = 0;
    virtual void setTimeMaximum(double value) = 0;

    virtual void setValueMaximum(double value) = 0;
    virtual void setValueMinimum(double value) = 0;
    // The value last written, or the range autoscale last fitted.
    virtual double valueMaximum() const = 0;
    virtual double valueMinimum() const = 0;
    virtual void setValueAutoscale() = 0;
};

}  // namespace kalvex
