#pragma once

#include <QDialog>
#include <string_view>

namespace kalvex {

// Program, version, licence and the libraries it runs on. Not modal: the
// main window and the read loop go on while it is open.
class AboutDialog final : public QDialog {
    Q_OBJECT

public:
    AboutDialog(std::string_view program, const QString& extraLibraries, QWidget* parent);
};

}  // namespace kalvex
