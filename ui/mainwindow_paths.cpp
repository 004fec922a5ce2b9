#include "ui/mainwindow.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QStandardPaths>
#include <QStatusBar>

#include "render/picturereader.h"
#include "ui/motionpreview.h"
#include "ui/settingsstore.h"
#include "ui_mainwindow.h"

namespace {

QString trimmedText(const QLineEdit* edit)
{
    return edit ? edit->text().trimmed() : QString();
}

// `folder` when it exists, else the nearest folder above it that does. A file dialog told to
// open in a missing folder opens elsewhere with the missing name typed into its file-name field.
QString nearestExistingFolder(const QString& folder)
{
    QString current = QFileInfo(folder).absoluteFilePath();
    for (;;) {
        if (QFileInfo(current).isDir())
            return current;
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current || parent.isEmpty())
            return QDir::homePath();
        current = parent;
    }
}

// Where a dialog opens when nothing on the form says: the remembered directory, else the
// pictures folder, else the home directory; each taken as the nearest folder that exists (an
// account may have no pictures folder, a remembered folder may have been removed since).
QString fallbackStartFolder(const QString& remembered)
{
    if (!remembered.isEmpty())
        return nearestExistingFolder(remembered);
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty())
        return nearestExistingFolder(pictures);
    return QDir::homePath();
}

// "GIF Image (*.gif)", "WebP Image (*.webp)", ...: the Save To dialog's filter for a format.
// The dialog gives a name the first ending of the chosen filter, so an APNG named .apng is
// offered with that ending first.
QString saveFilter(OutputFormat format, bool apngEnding = false)
{
    switch (format) {
    case OutputFormat::WebP:
        return MainWindow::tr("WebP Image (*.webp)");
    case OutputFormat::Apng:
        return apngEnding ? MainWindow::tr("APNG Image (*.apng *.png)")
                          : MainWindow::tr("APNG Image (*.png *.apng)");
    case OutputFormat::Mp4:
        return MainWindow::tr("MP4 Video (*.mp4)");
    case OutputFormat::WebM:
        return MainWindow::tr("WebM Video (*.webm)");
    case OutputFormat::Gif:
        break;
    }
    return MainWindow::tr("GIF Image (*.gif)");
}

} // namespace

void MainWindow::on_btnBrowseImage_clicked()
{
    QString startFolder = trimmedText(ui->editImagePath);
    if (startFolder.isEmpty()) {
        startFolder = fallbackStartFolder(readSetting(settingskeys::lastImageDir).toString());
    } else {
        // A folder or a path that names nothing is opened as typed; the remembered one is not asked.
        const QFileInfo typed(startFolder);
        if (typed.isFile())
            startFolder = typed.absolutePath();
    }

    const QString chosen = pickImageWithPreview(startFolder);
    if (chosen.isEmpty())
        return;

    takeFrontImage(chosen);
}

bool MainWindow::openPicture(const QString& path)
{
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    const PictureInfo picture = inspectPicture(absolute);
    QString reason = picture.reason;
    if (reason.isEmpty() && picture.format.isEmpty())
        reason = tr("It is not a picture Rotoloop can read.");
    if (!reason.isEmpty()) {
        // Kept until the next message: the window may have opened behind a file manager.
        if (QStatusBar* bar = statusBar())
            bar->showMessage(tr("%1 was not opened: %2").arg(info.fileName(), reason));
        return false;
    }
    takeFrontImage(absolute);
    return true;
}

void MainWindow::takeFrontImage(const QString& path)
{
    // Runs on_editImagePath_textChanged at once, which moves a following output name along.
    if (ui->editImagePath)
        ui->editImagePath->setText(path);
    followFrontWithOutput(path);
    updateSourcePreview(path);
    writeSetting(settingskeys::lastImageDir, QFileInfo(path).absolutePath());
}

QString MainWindow::suggestedOutputFor(const QString& frontPath) const
{
    // coin.front.png gives coin.front_anim.gif (or .webp).
    const QFileInfo info(frontPath);
    const QString folder = !m_outputFolder.isEmpty() && QFileInfo(m_outputFolder).isDir()
                               ? m_outputFolder
                               : info.absolutePath();
    return QDir(folder).filePath(info.completeBaseName() + QStringLiteral("_anim.")
                                 + formatSuffix(m_suggestedFormat));
}

void MainWindow::followFrontWithOutput(const QString& frontPath)
{
    // A name the user chose or typed stays, whatever picture comes next.
    if (m_outputOwn || !ui->editOutputPath || !QFileInfo(frontPath).isFile())
        return;
    const QString suggestion = suggestedOutputFor(frontPath);
    if (ui->editOutputPath->text() != suggestion)
        ui->editOutputPath->setText(suggestion);
}

void MainWindow::onOutputEdited(const QString& text)
{
    // Typed by the user: their own name from now on, until they empty the field again.
    const QString trimmed = text.trimmed();
    m_outputOwn = !trimmed.isEmpty();
    const QString folder = trimmed.isEmpty() ? QString() : QFileInfo(trimmed).absolutePath();
    const QString kept = !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
    if (kept != m_outputFolder || trimmed.isEmpty()) {
        m_outputFolder = kept;
        writeSetting(settingskeys::outputDir, m_outputFolder);
    }
}

void MainWindow::onOutputChanged(const QString& text)
{
    OutputFormat format = OutputFormat::Gif;
    if (formatFromPath(text.trimmed(), &format) && format != m_suggestedFormat) {
        m_suggestedFormat = format;
        writeSetting(settingskeys::outputFormat, formatSuffix(format));
    }
    updateOutputChoice();
}

void MainWindow::on_btnBrowseBack_clicked()
{
    QString text = trimmedText(ui->editBackPath);
    if (text.isEmpty())
        text = trimmedText(ui->editImagePath);

    QString startFolder; // empty: the dialog's own default folder
    if (!text.isEmpty()) {
        const QFileInfo info(text);
        startFolder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    }

    const QString chosen = pickImageWithPreview(startFolder);
    if (!chosen.isEmpty())
        takeBackImage(chosen);
}

void MainWindow::takeBackImage(const QString& path)
{
    if (ui->editBackPath)
        ui->editBackPath->setText(path);
}

void MainWindow::on_btnBrowseOutput_clicked()
{
    const QString source = trimmedText(ui->editImagePath);
    const QFileInfo sourceInfo(source);
    const QString startFolder = !source.isEmpty() && sourceInfo.exists()
        ? sourceInfo.absolutePath()
        : fallbackStartFolder(readSetting(settingskeys::lastOutputDir).toString());

    const OutputFormat current = outputOptionsFromForm().format;
    QString suggestion = trimmedText(ui->editOutputPath);
    if (suggestion.isEmpty()) {
        // A front path that names nothing still lends its name.
        const QString base = source.isEmpty() ? QStringLiteral("animation")
                                              : sourceInfo.completeBaseName() + QStringLiteral("_anim");
        suggestion = QDir(startFolder).filePath(base + QLatin1Char('.') + formatSuffix(current));
    }

    const bool apngEnding = suggestion.endsWith(QLatin1String(".apng"), Qt::CaseInsensitive);
    QStringList filters;
    for (const OutputFormat format : kOutputFormats)
        filters << saveFilter(format, apngEnding);
    QString selectedFilter = saveFilter(current, apngEnding);
    QString chosen = QFileDialog::getSaveFileName(this, tr("Save Animation As"), suggestion,
                                                  filters.join(QStringLiteral(";;")),
                                                  &selectedFilter);
    if (chosen.isEmpty())
        return;
    OutputFormat chosenFormat = OutputFormat::Gif;
    if (!formatFromPath(chosen, &chosenFormat)) {
        // A name without either ending takes the filter's.
        for (const OutputFormat format : kOutputFormats)
            if (selectedFilter == saveFilter(format, apngEnding))
                chosenFormat = format;
        chosen += QLatin1Char('.') + formatSuffix(chosenFormat);
        // The dialog asked about replacing the name as typed, not this one: ask again rather
        // than let the next run overwrite a GIF the user never confirmed.
        if (QFileInfo::exists(chosen)
            && QMessageBox::question(this, tr("Save Animation As"),
                                     tr("%1 already exists.\nDo you want to replace it?")
                                         .arg(QFileInfo(chosen).fileName()),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
                   != QMessageBox::Yes)
            return;
    }

    // A folder that cannot be made shows only when the GIF is written.
    const QString folder = QFileInfo(chosen).absolutePath();
    if (!QDir(folder).exists())
        QDir().mkpath(folder);

    // Chosen by hand and, where it exists, agreed to be replaced: Generate does not ask again.
    m_outputOwn = true;
    m_confirmedOutput = QFileInfo(chosen).absoluteFilePath();
    m_outputFolder = QDir(folder).absolutePath();
    if (ui->editOutputPath)
        ui->editOutputPath->setText(chosen);
    writeSetting(settingskeys::lastOutputDir, m_outputFolder);
    writeSetting(settingskeys::outputDir, m_outputFolder);
}

void MainWindow::on_editImagePath_textChanged(const QString& path)
{
    followFrontWithOutput(path);
    updateSourcePreview(path);
    if (m_motionPreview)
        m_motionPreview->frontChanged();
}

void MainWindow::updateSourcePreview(const QString& path)
{
    QLabel* label = ui->lblPreview;
    if (!label)
        return;

    // Read at the size it is shown: a 16000 x 16000 picture would otherwise keep a gigabyte in
    // the pixmap and stall the window while it decodes in full.
    sourcePixmap = QPixmap();
    if (!path.isEmpty() && QFileInfo::exists(path))
        sourcePixmap = QPixmap::fromImage(loadPicturePreview(path, label->size()));

    // A finished GIF would otherwise keep playing behind the picture: the label forgets the
    // movie when its pixmap is set, but the movie stays its child. It goes at once.
    QMovie* movie = label->movie();
    if (movie)
        movie->stop();
    label->setPixmap(sourcePixmap.isNull()
                         ? QPixmap()
                         : sourcePixmap.scaled(label->size(), Qt::KeepAspectRatio,
                                               Qt::SmoothTransformation));
    delete movie;
}
