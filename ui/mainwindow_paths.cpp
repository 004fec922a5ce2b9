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

// The default output beside a front image: coin.front.png gives coin.front_anim.gif.
QString defaultOutputFor(const QString& imagePath)
{
    const QFileInfo info(imagePath);
    return QDir(info.absolutePath()).filePath(info.completeBaseName() + QStringLiteral("_anim.gif"));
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

void MainWindow::takeFrontImage(const QString& path)
{
    // Runs on_editImagePath_textChanged at once, which may already fill the output field.
    if (ui->editImagePath)
        ui->editImagePath->setText(path);
    if (ui->editOutputPath && ui->editOutputPath->text().trimmed().isEmpty())
        ui->editOutputPath->setText(defaultOutputFor(path));
    updateSourcePreview(path);
    writeSetting(settingskeys::lastImageDir, QFileInfo(path).absolutePath());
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

    QString suggestion = trimmedText(ui->editOutputPath);
    if (suggestion.isEmpty()) {
        // A front path that names nothing still lends its name.
        const QString base = source.isEmpty() ? QStringLiteral("animation")
                                              : sourceInfo.completeBaseName() + QStringLiteral("_anim");
        suggestion = QDir(startFolder).filePath(base + QStringLiteral(".gif"));
    }

    QString chosen = QFileDialog::getSaveFileName(this, tr("Save Animated GIF As"), suggestion,
                                                  QStringLiteral("GIF Image (*.gif)"));
    if (chosen.isEmpty())
        return;
    if (!chosen.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive)) {
        chosen += QStringLiteral(".gif");
        // The dialog asked about replacing the name as typed, not this one: ask again rather
        // than let the next run overwrite a GIF the user never confirmed.
        if (QFileInfo::exists(chosen)
            && QMessageBox::question(this, tr("Save Animated GIF As"),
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

    if (ui->editOutputPath)
        ui->editOutputPath->setText(chosen);
    writeSetting(settingskeys::lastOutputDir, QDir(folder).absolutePath());
}

void MainWindow::on_editImagePath_textChanged(const QString& path)
{
    if (ui->editOutputPath && ui->editOutputPath->text().trimmed().isEmpty()
        && QFileInfo(path).isFile())
        ui->editOutputPath->setText(defaultOutputFor(path));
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
