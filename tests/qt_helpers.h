#pragma once

#include <QAbstractItemView>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QTest>
#include <functional>

namespace kalvex::testing {

// Runs the event loop until `done` holds or a generous deadline passes; the
// deadline only keeps a broken test from hanging.
inline bool waitFor(const std::function<bool()>& done, int milliseconds = 20000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);  // runs the event loop meanwhile
    }
    return true;
}

// Opens the list and clicks item `row`, as the operator does.
inline void chooseItem(QComboBox* combo, int row)
{
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    const QRect item = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
}

}  // namespace kalvex::testing
