#include <QDir>
#include <QProcess>
#include <QTest>

#include "output/imagemagick/imagemagick.h"
#include "output/imagemagick/magickresources.h"
#include "fixtures.h"

namespace {

constexpr qint64 kGiB = qint64(1) << 30;

} // namespace

class TestMagickResources : public QObject
{
    Q_OBJECT

private slots:
    // What a run needs: every frame five times over at 8 bytes a pixel while ImageMagick
    // optimises, and at worst the raw pixels again as frame files.
    void needs()
    {
        QCOMPARE(assemblyBytes(54, 256), qint64(54) * 256 * 256 * 8 * 5);
        QCOMPARE(assemblyBytes(1250, 2048), qint64(1250) * 2048 * 2048 * 40);
        QCOMPARE(frameFileBytes(120, 1024), qint64(120) * 1024 * 1024 * 4);
        QCOMPARE(assemblyBytes(0, 512), qint64(0));
    }

    // The room a stand-in machine offers decides: the memory part is at most half of the free
    // memory, the rest goes on disk, and a run that fits neither way is refused.
    void limitsFromTheRoom_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("memoryFree");
        QTest::addColumn<qint64>("diskFree");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<qint64>("memoryLimit");
        QTest::addColumn<qint64>("diskLimit");
        const qint64 small = assemblyBytes(54, 256);
        const qint64 big = assemblyBytes(120, 1024);
        QTest::newRow("small run: the stock limits as a floor")
            << 54 << 256 << 16 * kGiB << 50 * kGiB << true << qint64(256) * 1024 * 1024 << kGiB;
        QTest::newRow("120 frames at 1024 px all in memory")
            << 120 << 1024 << 16 * kGiB << 50 * kGiB << true << big << big;
        QTest::newRow("half the free memory, the rest on disk")
            << 120 << 1024 << 1 * kGiB << 50 * kGiB << true << kGiB / 2 << big;
        QTest::newRow("neither memory nor disk") << 120 << 1024 << 1 * kGiB << 2 * kGiB << false
                                                 << qint64(0) << qint64(0);
        QTest::newRow("the form's largest run on this kind of machine")
            << 1250 << 2048 << 23 * kGiB << 80 * kGiB << false << qint64(0) << qint64(0);
        // 1 frame of 64 px writes some 160 KiB: a nearly full disk still holds it.
        QTest::newRow("a tiny run on a nearly full disk")
            << 1 << 64 << 16 * kGiB << qint64(100) * 1024 * 1024 << true
            << qint64(256) * 1024 * 1024 << kGiB;
        QTest::newRow("all in memory, the frame files do not fit")
            << 120 << 1024 << 16 * kGiB << qint64(400) * 1024 * 1024 << false << qint64(0) << qint64(0);
        QTest::newRow("room unknown refuses nothing")
            << 54 << 256 << qint64(-1) << qint64(-1) << true << qint64(256) * 1024 * 1024 << kGiB;
        Q_UNUSED(small);
    }
    void limitsFromTheRoom()
    {
        QFETCH(int, frames);
        QFETCH(int, size);
        QFETCH(qint64, memoryFree);
        QFETCH(qint64, diskFree);
        QFETCH(bool, fits);
        QFETCH(qint64, memoryLimit);
        QFETCH(qint64, diskLimit);
        MachineRoom room;
        room.availableMemory = memoryFree;
        room.freeDisk = diskFree;
        MagickLimits limits;
        QString error;
        QCOMPARE(planMagickLimits(frames, size, room, &limits, &error), fits);
        if (fits) {
            QVERIFY(error.isEmpty());
            QCOMPARE(limits.memory, memoryLimit);
            QCOMPARE(limits.disk, diskLimit);
            QVERIFY(limits.map >= qint64(512) * 1024 * 1024);
            QVERIFY(limits.memory + limits.disk >= assemblyBytes(frames, size));
        } else {
            // One plain message: the short resource, what is needed, what is free, what helps.
            QVERIFY2(error.startsWith(QStringLiteral("Not enough disk space to make this GIF: ")),
                     qPrintable(error));
            QVERIFY2(error.contains(QStringLiteral("%1 frames of %2 \u00d7 %2 pixels")
                                        .arg(frames)
                                        .arg(size)),
                     qPrintable(error));
            QVERIFY2(error.contains(QLocale::c().formattedDataSize(
                         assemblyBytes(frames, size), 1, QLocale::DataSizeTraditionalFormat)),
                     qPrintable(error));
            QVERIFY2(error.contains(QLocale::c().formattedDataSize(
                         diskFree, 1, QLocale::DataSizeTraditionalFormat)),
                     qPrintable(error));
            QVERIFY2(error.endsWith(QStringLiteral("lower the frame rate, the duration or the size.")),
                     qPrintable(error));
            // Freeing memory helps only when part of the assembly must go to disk.
            const bool spills = assemblyBytes(frames, size) > memoryFree / 2;
            QCOMPARE(error.contains(QStringLiteral(" or memory,")), spills);
            QVERIFY(!error.contains('\n'));
        }
    }

    // ImageMagick takes the run's policy in front of the system's: its limits rise above the
    // stock ones, and the system's other limits (the width bound, for one) still hold.
    void realImageMagickTakesThePolicy()
    {
        const QString magick = findImageMagick();
        QVERIFY2(!magick.isEmpty(), "ImageMagick (magick or convert) is not on PATH");
        testutils::Sandbox sandbox;
        MagickLimits limits;
        limits.memory = 3 * kGiB;
        limits.map = 5 * kGiB;
        limits.disk = 7 * kGiB;
        QVERIFY(!sandbox.writeFile(QStringLiteral("policy/policy.xml"), magickPolicy(limits)).isEmpty());
        QProcess list;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MAGICK_CONFIGURE_PATH"), sandbox.filePath("policy"));
        list.setProcessEnvironment(environment);
        list.start(magick, {QStringLiteral("-list"), QStringLiteral("resource")});
        QVERIFY(list.waitForFinished(30000));
        const QString text = QString::fromUtf8(list.readAllStandardOutput());
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Memory: 3GiB"))), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Map: 5GiB"))), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Disk: 7GiB"))), qPrintable(text));

        QProcess plain;
        plain.start(magick, {QStringLiteral("-list"), QStringLiteral("resource")});
        QVERIFY(plain.waitForFinished(30000));
        const QString stock = QString::fromUtf8(plain.readAllStandardOutput());
        const auto line = [](const QString& all, const QString& name) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("\\s*%1: (.*)").arg(name)).match(all);
            return match.captured(1).trimmed();
        };
        QCOMPARE(line(text, QStringLiteral("Width")), line(stock, QStringLiteral("Width")));
        QCOMPARE(line(text, QStringLiteral("Area")), line(stock, QStringLiteral("Area")));
    }
};

ROTOLOOP_TEST_MAIN(TestMagickResources)
#include "tst_magickresources.moc"
