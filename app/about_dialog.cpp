/*
 * Builds a non-modal about box with the drawn logo above a rich-text label and a Close button. The
 * label gives the program name, version, licence and the libraries in use.
 */
#include "app/about_dialog.h"

#include <qcustomplot.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "app/logo.h"

namespace kalvex {

AboutDialog::AboutDialog(std::string_view program, const QString& extraLibraries, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("About"));
    setWindowTitle(tr("About Kalvex"));
    setModal(false);

    auto* logo = new QLabel(this);
    logo->setPixmap(makeLogo());

    // The Qt version is read at run time, while the QCustomPlot version is fixed when the program
    // is built.
    QString libraries =
        tr("Qt %1 (Widgets, Serial Port)<br>QCustomPlot %2")
            .arg(QString::fromLatin1(qVersion()), QStringLiteral(QCUSTOMPLOT_VERSION_STR));
    // Extra libraries go on a line of their own, and only when some are given.
    if (!extraLibraries.isEmpty()) libraries += QStringLiteral("<br>") + extraLibraries;

    auto* text = new QLabel(this);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setTextFormat(Qt::RichText);
    text->setText(
        tr("<h3>%1</h3><p>Version %2</p>"
           "<p>Monitor for the Kalvex three-channel 24-bit digitizer.</p>"
           "<p>Licence: GNU General Public License, version 3 or later.<br>"
           "This program comes with no warranty.</p><p>Built on:<br>%3</p>")
            .arg(QString::fromUtf8(program.data(), static_cast<qsizetype>(program.size())),
                 QStringLiteral(KALVEX_VERSION), libraries));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close only hides the dialog, so Form1 can show the same instance again from Help, About.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addWidget(text);
    layout->addWidget(buttons);
}

}  // namespace kalvex
