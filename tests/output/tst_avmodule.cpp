// The APNG, MP4 and WebM encoders live in rotoloop-av.so, the one part of the program that links
// FFmpeg: a GIF or WebP run (and its size estimate) never maps FFmpeg's libraries, and the first
// video file loads the module from beside the programs of this build.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QTest>

#include "output/avloader.h"
#include "output/estimate.h"
#include "output/writeanimation.h"
#include "fixtures.h"

#include <link.h>

namespace {

// The files of every shared object mapped into this process now, as the dynamic loader has them.
QStringList loadedObjects()
{
    QStringList names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<QStringList*>(data)->append(QFileInfo(QString::fromLocal8Bit(info->dlpi_name))
                                                            .canonicalFilePath());
            return 0;
        },
        &names);
    return names;
}

// The loaded objects that are FFmpeg's (libavcodec, libavformat, libswscale, ...) or the module.
QStringList ffmpegObjects()
{
    QStringList found;
    for (const QString& name : loadedObjects()) {
        const QString file = QFileInfo(name).fileName();
        if (file.startsWith(QLatin1String("libav")) || file.startsWith(QLatin1String("libswscale"))
            || file.startsWith(QLatin1String("rotoloop-av")))
            found.append(name);
    }
    return found;
}

Animation squares(int frames)
{
    Animation animation;
    animation.frameSize = 32;
    animation.frameCount = frames;
    animation.fps = 10;
    animation.background = Qt::white;
    animation.frame = [frames](int index) {
        QImage frame(32, 32, QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::white);
        QPainter painter(&frame);
        painter.fillRect(index * 24 / frames, 8, 8, 16, QColor(200, 40, 30));
        return frame;
    };
    return animation;
}

bool write(const QString& path, QString* error)
{
    OutputOptions options;
    if (!formatFromPath(path, &options.format))
        return false;
    options.threads = 2;
    return writeAnimation(squares(6), options, path, error);
}

} // namespace

class TestAvModule : public QObject
{
    Q_OBJECT

private slots:
    // Before the first video file: the test binary links no FFmpeg, and GIF and WebP runs and
    // estimates leave it unloaded.
    void gifAndWebpLeaveFfmpegOut();
    // Then an APNG loads the module from the build folder (beside the programs), and FFmpeg with it.
    void videoLoadsTheModule();
};

void TestAvModule::gifAndWebpLeaveFfmpegOut()
{
    QCOMPARE(ffmpegObjects(), QStringList());
    testutils::Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    for (const QString& name : {QStringLiteral("a.gif"), QStringLiteral("a.webp")}) {
        QString error;
        QVERIFY2(write(sandbox.filePath(name), &error), qPrintable(error));
        OutputOptions options;
        QVERIFY(formatFromPath(name, &options.format));
        qint64 bytes = 0;
        QVERIFY2(estimateFileSize(squares(6), options, &bytes, &error), qPrintable(error));
        QVERIFY(bytes > 0);
    }
    QCOMPARE(ffmpegObjects(), QStringList());
}

void TestAvModule::videoLoadsTheModule()
{
    const QString module = avModulePath();
    const QString buildTree = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalFilePath();
    QCOMPARE(module, buildTree + QStringLiteral("/rotoloop-av.so"));
    QVERIFY2(QFileInfo(module).isFile(), qPrintable(module));

    testutils::Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    QString error;
    QVERIFY2(write(sandbox.filePath(QStringLiteral("a.png")), &error), qPrintable(error));
    const QStringList loaded = ffmpegObjects();
    QVERIFY2(loaded.contains(module), qPrintable(loaded.join(QLatin1Char(' '))));
    QVERIFY2(loaded.size() > 1, qPrintable(loaded.join(QLatin1Char(' ')))); // FFmpeg's libraries
}

ROTOLOOP_TEST_MAIN(TestAvModule)
#include "tst_avmodule.moc"
