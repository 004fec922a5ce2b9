#include <QtTest>

#include "render/previewanimation.h"
#include "render/sourcepicture.h"
#include "fixtures.h"

#include <cmath>
#include <cstdlib>

namespace {

// A picture with detail everywhere, so that a reduced copy shows up in every frame.
QImage detailedPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = qRgba((x * 255) / w, (y * 255) / h, ((x / 40 + y / 40) % 2) * 255,
                           x < w / 10 ? 128 : 255);
    }
    return image;
}

// The mean difference of the channels of two images of one size, 0 to 255.
double meanDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int i = 0; i < x.width(); ++i)
            sum += std::abs(qRed(p[i]) - qRed(q[i])) + std::abs(qGreen(p[i]) - qGreen(q[i]))
                   + std::abs(qBlue(p[i]) - qBlue(q[i])) + std::abs(qAlpha(p[i]) - qAlpha(q[i]));
    }
    return sum / (4.0 * x.width() * x.height());
}

} // namespace

class TestSourcePicture : public QObject
{
    Q_OBJECT

private slots:
    void readWholeOrReduced_data();
    void readWholeOrReduced();
    void previewOfAHugePictureStaysClose_data();
    void previewOfAHugePictureStaysClose();
};

// A picture within the bound (or no bound) is read exactly as a run reads it; a larger one comes
// reduced to the bound, aspect kept, and only the reduced copy is taken from the budget.
void TestSourcePicture::readWholeOrReduced_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("no bound") << 0 << QSize(600, 300);
    QTest::newRow("bound above the picture") << 800 << QSize(600, 300);
    QTest::newRow("bound at the picture") << 600 << QSize(600, 300);
    QTest::newRow("bound below the picture") << 200 << QSize(200, 100);
}

void TestSourcePicture::readWholeOrReduced()
{
    QFETCH(int, bound);
    QFETCH(QSize, expected);
    testutils::Sandbox sandbox;
    const QString path = sandbox.saveImage(QStringLiteral("wide.png"), detailedPicture(600, 300));
    PictureBudget budget;
    PictureRefusal refusal = PictureRefusal::OverBudget;
    QString reason = QStringLiteral("untouched");
    bool reduced = true;
    const QImage image = loadSourcePicture(path, bound, &budget, &refusal, &reason, &reduced);
    QCOMPARE(image.size(), expected);
    QCOMPARE(reduced, expected != QSize(600, 300));
    QCOMPARE(refusal, PictureRefusal::None);
    QCOMPARE(budget.remaining(), kMaxPictureBytes - qint64(expected.width()) * expected.height() * 4);
    if (expected == QSize(600, 300))
        COMPARE_IMAGES(image, loadPicture(path));

    // A file that is no picture is refused either way, with the reader's reason.
    const QString text = sandbox.writeFile(QStringLiteral("notes.png"), "not a picture");
    QVERIFY(loadSourcePicture(text, bound, nullptr, &refusal, &reason).isNull());
    QVERIFY(refusal != PictureRefusal::None);
    QVERIFY(!reason.isEmpty() && reason != QStringLiteral("untouched"));
}

// The preview of a picture far larger than its frames reads a reduced copy, and its frames stay
// close to those drawn from the whole picture (a back face simulated from that copy included).
void TestSourcePicture::previewOfAHugePictureStaysClose_data()
{
    QTest::addColumn<QString>("motion");
    QTest::newRow("yaw with its simulated back") << "yaw";
    QTest::newRow("globe with its simulated back") << "globe";
    QTest::newRow("oscillate") << "oscillate";
}

void TestSourcePicture::previewOfAHugePictureStaysClose()
{
    QFETCH(QString, motion);
    testutils::Sandbox sandbox;
    const QString path = sandbox.saveImage(QStringLiteral("big.png"), detailedPicture(2400, 1600));
    GenerateRequest request;
    request.frontPath = path;
    request.fps = 4;
    request.seconds = 1;
    request.size = 128;
    request.yaw = motion == QLatin1String("yaw");
    request.globe = motion == QLatin1String("globe");
    request.oscillate = motion == QLatin1String("oscillate");
    request.simulateBack = true;
    forgetBackFaces();

    Animation preview;
    QString error;
    QVERIFY2(preparePreviewAnimation(request, 64, PreviewScaling::Supersampled, {}, &preview, &error),
             qPrintable(error));
    // The same frames from the whole picture.
    GenerateRequest whole = request;
    whole.size = 128;
    Animation full;
    QVERIFY2(prepareRequestedAnimation(whole, {}, &full, &error), qPrintable(error));
    QCOMPARE(preview.frameCount, full.frameCount);
    for (int i = 0; i < full.frameCount; ++i) {
        const QImage expected = scaledPreviewFrame(full.frame(i), preview.frameSize);
        const QImage shown = preview.frame(i);
        QCOMPARE(shown.size(), expected.size());
        const double difference = meanDifference(shown, expected);
        QVERIFY2(difference < 3.0, qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(difference)));
    }
}

ROTOLOOP_TEST_MAIN(TestSourcePicture)
#include "tst_sourcepicture.moc"
