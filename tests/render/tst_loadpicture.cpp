#include <QtTest>

#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>

#include "base/runcontrol.h"
#include "render/picturereader.h"
#include "fixtures.h"

#include <atomic>
#include <thread>

class TestLoadPicture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesBrokenInput_data();
    void refusesBrokenInput();
    void loadsCompletePictures_data();
    void loadsCompletePictures();
    void appliesOrientationTag();
    void loadsA48MegapixelPhoto();
    void gifBlockWalk_data();
    void gifBlockWalk();
    void budgetBoundsARun_data();
    void budgetBoundsARun();
    void previewReadsAtShownSize_data();
    void previewReadsAtShownSize();
    void changingPictureGivesWholeOrReason_data();
    void changingPictureGivesWholeOrReason();
    void decodesAsQtsReader_data();
    void decodesAsQtsReader();
    void cancelStopsTheDecode_data();
    void cancelStopsTheDecode();

private:
    QByteArray convertedBytes(const QStringList& arguments, const QString& name);

    testutils::Sandbox m_sandbox;
    QByteArray m_jpeg;        // rose: as written by ImageMagick, 70 x 46
    QByteArray m_progressive; // the same, progressive
    QByteArray m_png;
    QByteArray m_gif;         // rose as a GIF, from ImageMagick
    // Two noise pictures of 600 x 600 per format (large enough that a read takes a while).
    QMap<QString, QByteArray> m_noise;
    QMap<QString, QByteArray> m_otherNoise;
};

static QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

static quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    return bigEndian32(quint32(data.size())) + type + data + bigEndian32(crc32(type + data));
}

// A well-formed PNG whose header claims width x height, with next to no pixel data.
static QByteArray pngClaiming(quint32 width, quint32 height)
{
    const QByteArray header = bigEndian32(width) + bigEndian32(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    const QByteArray zlib = qCompress(QByteArray(64, '\0')).mid(4); // qCompress prefixes the size
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", zlib)
        + pngChunk("IEND", QByteArray());
}

// `jpeg` with its frame header (SOF0 or SOF2) changed to claim width x height.
static QByteArray jpegClaiming(QByteArray jpeg, quint16 width, quint16 height)
{
    int sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (sof < 0)
        sof = jpeg.indexOf(QByteArray("\xFF\xC2", 2));
    if (sof < 0)
        return QByteArray();
    qToBigEndian(height, jpeg.data() + sof + 5);
    qToBigEndian(width, jpeg.data() + sof + 7);
    return jpeg;
}

// `jpeg` with an application segment right after SOI holding a small JPEG of its own, as an
// EXIF thumbnail does: its EOI must not count as the end of the outer picture.
static QByteArray withThumbnailSegment(const QByteArray& jpeg)
{
    const QByteArray payload = QByteArray("Thumb\0", 6) + QByteArray("\xFF\xD8\xFF\xD9", 4);
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xFF));
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// A small WebP with alpha: Qt writes it as an extended WebP, with a VP8X chunk naming its canvas.
static QByteArray webpWithAlpha()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    testutils::solidImage(20, 10, QColor(200, 30, 30, 128)).save(&buffer, "WEBP", 80);
    return bytes.mid(12, 4) == "VP8X" ? bytes : QByteArray();
}

QByteArray TestLoadPicture::convertedBytes(const QStringList& arguments, const QString& name)
{
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    if (convert.isEmpty())
        return QByteArray();
    const QString path = m_sandbox.filePath(name);
    if (QProcess::execute(convert, arguments + QStringList{path}) != 0)
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestLoadPicture::initTestCase()
{
    QVERIFY(m_sandbox.isValid());
    m_jpeg = convertedBytes({QStringLiteral("rose:")}, QStringLiteral("rose.jpg"));
    m_progressive = convertedBytes({QStringLiteral("rose:"), QStringLiteral("-interlace"),
                                    QStringLiteral("JPEG")}, QStringLiteral("rose_progressive.jpg"));
    m_png = convertedBytes({QStringLiteral("rose:")}, QStringLiteral("rose.png"));
    m_gif = convertedBytes({QStringLiteral("rose:")}, QStringLiteral("rose.gif"));
    QVERIFY2(!m_jpeg.isEmpty() && !m_progressive.isEmpty() && !m_png.isEmpty() && !m_gif.isEmpty(),
             "ImageMagick's convert must be on PATH");
    QVERIFY(m_jpeg.endsWith("\xFF\xD9"));
    for (int seed = 1; seed <= 2; ++seed) {
        const QImage noise = testutils::noiseImage(600, 600, seed);
        QMap<QString, QByteArray>& set = seed == 1 ? m_noise : m_otherNoise;
        for (const char* format : {"JPEG", "PNG", "BMP", "WEBP"}) {
            QBuffer buffer(&set[QString::fromLatin1(format)]);
            buffer.open(QIODevice::WriteOnly);
            QVERIFY(noise.save(&buffer, format, 90));
        }
        // Qt writes no GIF; ImageMagick does.
        const QString png = m_sandbox.writeFile(QStringLiteral("noise.png"), set.value(QStringLiteral("PNG")));
        set[QStringLiteral("GIF")] = convertedBytes({png}, QStringLiteral("noise.gif"));
        QVERIFY(!set.value(QStringLiteral("GIF")).isEmpty());
    }
    QVERIFY(m_png.endsWith(pngChunk("IEND", QByteArray())));
}

void TestLoadPicture::refusesBrokenInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<PictureRefusal>("refusal");

    const auto U = PictureRefusal::Unreadable;
    const auto I = PictureRefusal::Incomplete;
    const auto L = PictureRefusal::TooLarge;
    const QByteArray noBytes;
    QTest::newRow("text file") << QByteArray("just some words\n") << false << U;
    QTest::newRow("zero bytes") << noBytes << false << PictureRefusal::Empty;
    QTest::newRow("directory") << noBytes << true << PictureRefusal::NotRegular;
    QTest::newRow("PNG cut in half") << m_png.left(m_png.size() / 2) << false << I;
    QTest::newRow("PNG without IEND") << m_png.chopped(12) << false << I;
    QTest::newRow("JPEG cut in half") << m_jpeg.left(m_jpeg.size() / 2) << false << I;
    QTest::newRow("JPEG without EOI") << m_jpeg.chopped(2) << false << I;
    QTest::newRow("JPEG cut in the scan") << m_jpeg.chopped(40) << false << I;
    QTest::newRow("progressive JPEG cut") << m_progressive.left(m_progressive.size() * 2 / 3) << false << I;
    const QByteArray thumbnailed = withThumbnailSegment(m_jpeg);
    QTest::newRow("JPEG cut after a thumbnail's EOI") << thumbnailed.left(thumbnailed.size() / 2) << false << I;
    QTest::newRow("PNG claiming 20000 x 20000") << pngClaiming(20000, 20000) << false << L;
    QTest::newRow("JPEG claiming 20000 x 20000") << jpegClaiming(m_jpeg, 20000, 20000) << false << L;
    // Qt draws the missing part of a cut GIF in black and reports success.
    QTest::newRow("GIF cut in half") << m_gif.left(m_gif.size() / 2) << false << I;
    QTest::newRow("GIF without its trailer") << m_gif.chopped(1) << false << I;
    QTest::newRow("GIF cut in the image data") << testutils::gifClaiming(64, 64, true) << false << I;
    QTest::newRow("GIF claiming 20000 x 20000") << testutils::gifClaiming(20000, 20000) << false << L;
    // Qt leaves the missing rows of a cut BMP blank and reports success; it refuses to name the
    // size of a BMP it finds too large, and its WebP reader one past its allocation limit.
    const QByteArray bmp = m_noise.value(QStringLiteral("BMP"));
    QTest::newRow("BMP cut in half") << bmp.left(bmp.size() / 2) << false << I;
    QTest::newRow("BMP without its last row") << bmp.chopped(600 * 3) << false << I;
    QByteArray bigBmp = bmp;
    qToLittleEndian(qint32(60000), bigBmp.data() + 18);
    qToLittleEndian(qint32(-60000), bigBmp.data() + 22); // negative: stored top row first
    QTest::newRow("BMP claiming 60000 x 60000") << bigBmp << false << L;
    QByteArray bigWebp = webpWithAlpha();
    for (const int field : {24, 27}) // VP8X: width and height less one, 24 bits each
        for (int k = 0; k < 3; ++k)
            bigWebp[field + k] = char(((60000 - 1) >> (8 * k)) & 0xFF);
    QTest::newRow("WebP canvas of 60000 x 60000") << bigWebp << false << L;
}

void TestLoadPicture::refusesBrokenInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, directory);
    QFETCH(PictureRefusal, refusal);

    QString path = m_sandbox.filePath(QStringLiteral("broken_%1").arg(QTest::currentDataTag()));
    if (directory)
        QVERIFY(QDir().mkpath(path));
    else
        path = m_sandbox.writeFile(QStringLiteral("broken.bin"), bytes);
    QVERIFY(!path.isEmpty());
    // An oversized picture is refused from its header, before the decoder asks for memory.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("allocation limit")));
    PictureRefusal found = PictureRefusal::None;
    QString reason;
    QVERIFY(loadPicture(path, nullptr, &found, &reason).isNull());
    QCOMPARE(found, refusal);
    QVERIFY(!reason.isEmpty());
    // What Generate refuses does not preview either.
    QSize fullSize(1, 1);
    QVERIFY(loadPicturePreview(path, QSize(100, 100), &fullSize).isNull());
    QVERIFY(!fullSize.isValid());
}

void TestLoadPicture::loadsCompletePictures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");

    QTest::newRow("JPEG from ImageMagick") << m_jpeg << QSize(70, 46);
    QTest::newRow("progressive JPEG") << m_progressive << QSize(70, 46);
    QTest::newRow("JPEG with trailing zero bytes") << m_jpeg + QByteArray(5, '\0') << QSize(70, 46);
    static const char video[] = "\x00\x00\x00\x18" "ftypmp42" "\xFF\xD8\xFF\xE0 trailer";
    QTest::newRow("JPEG with data after EOI (motion photo)")
        << m_jpeg + QByteArray(video, sizeof video - 1) << QSize(70, 46);
    QTest::newRow("JPEG with a thumbnail segment") << withThumbnailSegment(m_jpeg) << QSize(70, 46);
    QTest::newRow("PNG from ImageMagick") << m_png << QSize(70, 46);
    QTest::newRow("GIF from ImageMagick") << m_gif << QSize(70, 46);
    QTest::newRow("GIF with data after the trailer") << m_gif + QByteArray("junk") << QSize(70, 46);
}

void TestLoadPicture::loadsCompletePictures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    // A misleading suffix: the format is taken from the content.
    const QString path = m_sandbox.writeFile(QStringLiteral("picture.gif"), bytes);
    const QImage image = loadPicture(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), size);
    QCOMPARE(image.pixel(35, 23), QImage::fromData(bytes).pixel(35, 23));
}

void TestLoadPicture::appliesOrientationTag()
{
    // Stored 40 x 20 with a tag asking for a quarter turn: the picture comes out 20 x 40, with
    // the stored left edge (red, green on top of blue, yellow) turned to the top.
    const QString path = m_sandbox.writeFile(
        QStringLiteral("turned.jpg"),
        testutils::jpegWithOrientation(testutils::quadrantImage(40, 20), 6));
    QImageReader stored(path);
    stored.setAutoTransform(false);
    QCOMPARE(stored.read().size(), QSize(40, 20));

    const QImage image = loadPicture(path);
    QCOMPARE(image.size(), QSize(20, 40));
    // Orientation 6 turns clockwise: the stored bottom-left (blue) lands at the top-left.
    const QRgb topLeft = image.pixel(3, 3);
    QVERIFY2(qBlue(topLeft) > 200 && qRed(topLeft) < 60 && qGreen(topLeft) < 60,
             qPrintable(QString::number(topLeft, 16)));
}

void TestLoadPicture::loadsA48MegapixelPhoto()
{
    // 8000 x 6000 decodes to 192 MB, above Qt's default bound of 128 MB. One colour keeps the
    // file small and the test quick.
    const QString path = m_sandbox.filePath(QStringLiteral("phone.jpg"));
    QVERIFY(testutils::solidImage(8000, 6000, QColor(30, 120, 200), QImage::Format_RGB32)
                .save(path, "JPEG", 50));
    const QImage image = loadPicture(path);
    QCOMPARE(image.size(), QSize(8000, 6000));
    const QRgb centre = image.pixel(4000, 3000);
    QVERIFY(qAbs(qRed(centre) - 30) <= 3 && qAbs(qGreen(centre) - 120) <= 3 && qAbs(qBlue(centre) - 200) <= 3);
}

void TestLoadPicture::gifBlockWalk_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QSize>("canvas");

    QTest::newRow("ImageMagick") << m_gif << true << QSize(70, 46);
    QTest::newRow("one pixel on a large screen") << testutils::gifClaiming(300, 200) << true << QSize(300, 200);
    QTest::newRow("cut before the trailer") << testutils::gifClaiming(300, 200).chopped(1) << false << QSize();
    QTest::newRow("cut in the image") << testutils::gifClaiming(300, 200, true) << false << QSize();
    QTest::newRow("header only") << m_gif.left(13) << false << QSize();
    QTest::newRow("not a GIF") << m_png << false << QSize();
    // A block type that does not exist: the structure is broken.
    QByteArray unknown = testutils::gifClaiming(300, 200);
    unknown.insert(unknown.size() - 1, '\x99');
    QTest::newRow("unknown block") << unknown << false << QSize();
}

void TestLoadPicture::gifBlockWalk()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, complete);
    QFETCH(QSize, canvas);
    QSize found;
    QCOMPARE(gifReachesTrailer(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size(), &found),
             complete);
    QCOMPARE(found, canvas);
}

// One run may decode at most kMaxPictureMegabytes in all: a second picture that would pass the
// bound is refused before it is decoded, and says why. One that could not be used anyway is
// refused for what is wrong with it, as its preview is.
void TestLoadPicture::budgetBoundsARun_data()
{
    QTest::addColumn<int>("edge");          // the first picture is an edge x edge GIF
    QTest::addColumn<QByteArray>("second"); // empty: the same GIF again
    QTest::addColumn<PictureRefusal>("refusal");

    QTest::newRow("two small pictures") << 300 << QByteArray() << PictureRefusal::None;
    // 11000^2 x 4 bytes is 461 MB: two of them fit within 1024 MB.
    QTest::newRow("two of 461 MB") << 11000 << QByteArray() << PictureRefusal::None;
    // 12000^2 x 4 bytes is 549 MB: the second would pass the bound.
    QTest::newRow("two of 549 MB") << 12000 << QByteArray() << PictureRefusal::OverBudget;
    QTest::newRow("a damaged second of 549 MB")
        << 12000 << pngClaiming(12000, 12000) << PictureRefusal::Unreadable;
    QTest::newRow("a cut second of 549 MB")
        << 12000 << pngClaiming(12000, 12000).chopped(12) << PictureRefusal::Incomplete;
}

void TestLoadPicture::budgetBoundsARun()
{
    QFETCH(int, edge);
    QFETCH(QByteArray, second);
    QFETCH(PictureRefusal, refusal);
    const QString path = m_sandbox.writeFile(QStringLiteral("budget.gif"), testutils::gifClaiming(edge, edge));
    const QString secondPath = second.isEmpty() ? path : m_sandbox.writeFile(QStringLiteral("second.png"), second);
    const qint64 bytes = qint64(edge) * edge * 4;
    const bool secondFits = refusal == PictureRefusal::None;

    PictureBudget budget;
    PictureRefusal found = PictureRefusal::Unreadable;
    QImage first = loadPicture(path, &budget, &found);
    QCOMPARE(first.size(), QSize(edge, edge));
    QCOMPARE(found, PictureRefusal::None);
    QCOMPARE(budget.remaining(), kMaxPictureBytes - bytes);

    QString reason;
    const QImage loaded = loadPicture(secondPath, &budget, &found, &reason);
    QCOMPARE(loaded.isNull(), !secondFits);
    QCOMPARE(found, refusal);
    QCOMPARE(budget.remaining(), kMaxPictureBytes - (secondFits ? 2 : 1) * bytes);
    if (!second.isEmpty()) {
        QString previewReason;
        QVERIFY(loadPicturePreview(secondPath, QSize(64, 64), nullptr, &previewReason).isNull());
        QCOMPARE(reason, previewReason);
    }
    // Without a budget each picture is judged alone.
    first = QImage();
    if (second.isEmpty())
        QCOMPARE(loadPicture(path).size(), QSize(edge, edge));
}

void TestLoadPicture::previewReadsAtShownSize_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("bound");
    QTest::addColumn<QSize>("read");
    QTest::addColumn<QSize>("fullSize");

    QTest::newRow("JPEG scaled down") << m_jpeg << QSize(35, 100) << QSize(35, 23) << QSize(70, 46);
    QTest::newRow("PNG scaled down") << m_png << QSize(100, 23) << QSize(35, 23) << QSize(70, 46);
    QTest::newRow("GIF scaled down") << testutils::gifClaiming(4000, 2000) << QSize(400, 400)
                                     << QSize(400, 200) << QSize(4000, 2000);
    QTest::newRow("never enlarged") << m_png << QSize(700, 460) << QSize(70, 46) << QSize(70, 46);
    // Stored 40 x 20, shown 20 x 40 after the quarter turn; the bound is on what is shown.
    QTest::newRow("turned by its tag")
        << testutils::jpegWithOrientation(testutils::quadrantImage(40, 20), 6) << QSize(10, 10)
        << QSize(5, 10) << QSize(20, 40);
}

void TestLoadPicture::previewReadsAtShownSize()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, bound);
    QFETCH(QSize, read);
    QFETCH(QSize, fullSize);
    const QString path = m_sandbox.writeFile(QStringLiteral("preview.bin"), bytes);
    QSize full;
    const QImage image = loadPicturePreview(path, bound, &full);
    QCOMPARE(image.size(), read);
    QCOMPARE(full, fullSize);
}

// A picture rewritten in place while it is read (an editor saving, `cp` over it) comes back
// whole - the picture before or the one after - or refused with a reason: never a crash (a
// mapping of a file that shrinks kills the process), never part of a picture filled in.
void TestLoadPicture::changingPictureGivesWholeOrReason_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("change");
    const QList<QPair<const char*, testutils::FileRewriter::Change>> changes = {
        {"cut in half", testutils::FileRewriter::CutInHalf},
        {"rewritten like cp", testutils::FileRewriter::RewrittenLikeCp},
        {"replaced by another", testutils::FileRewriter::OtherPicture}};
    for (const char* format : {"JPEG", "PNG", "GIF", "BMP", "WEBP"})
        for (const auto& change : changes)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(format), QLatin1String(change.first))))
                << QString::fromLatin1(format) << int(change.second);
}

void TestLoadPicture::changingPictureGivesWholeOrReason()
{
    QFETCH(QString, format);
    QFETCH(int, change);
    const QByteArray bytes = m_noise.value(format);
    const QByteArray other = m_otherNoise.value(format);
    const QString otherPath = m_sandbox.writeFile(QStringLiteral("other.") + format, other);
    const QString path = m_sandbox.writeFile(QStringLiteral("changing.") + format, bytes);
    const QSize bound(64, 64);
    const QImage whole = loadPicture(path);
    const QImage otherWhole = loadPicture(otherPath);
    const QImage preview = loadPicturePreview(path, bound);
    const QImage otherPreview = loadPicturePreview(otherPath, bound);
    QVERIFY(!whole.isNull() && !otherWhole.isNull() && !preview.isNull() && !otherPreview.isNull());
    QVERIFY(whole != otherWhole);

    testutils::FileRewriter rewriter(path, bytes, testutils::FileRewriter::Change(change), other);
    QVERIFY(rewriter.isRunning());
    int refused = 0;
    int read = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 600) {
        PictureRefusal refusal = PictureRefusal::None;
        QString reason;
        const QImage image = loadPicture(path, nullptr, &refusal, &reason);
        if (image.isNull()) {
            QVERIFY(refusal != PictureRefusal::None);
            QVERIFY(!reason.isEmpty());
            ++refused;
        } else {
            QVERIFY2(image == whole || image == otherWhole, "a picture was read in part");
            ++read;
        }
        reason.clear();
        const QImage small = loadPicturePreview(path, bound, nullptr, &reason);
        if (small.isNull())
            QVERIFY(!reason.isEmpty());
        else
            QVERIFY2(small == preview || small == otherPreview, "a preview was read in part");
        const PictureInfo info = inspectPicture(path);
        QVERIFY(info.refusal != PictureRefusal::None || info.size == whole.size());
    }
    qDebug("%d reads whole, %d refused, %d changes", read, refused, rewriter.rounds());
}

// The program decodes JPEG and WebP itself (so that a cancel can stop them), with the settings of
// Qt's own readers: every kind of them comes out as Qt's reader gives it, pixel for pixel and in
// the same format, whole and read at a preview's size, with the orientation tag applied.
void TestLoadPicture::decodesAsQtsReader_data()
{
    QTest::addColumn<QByteArray>("bytes");

    const auto magick = [this](const QStringList& options, const char* name) {
        return convertedBytes(QStringList{QStringLiteral("rose:")} + options, QString::fromLatin1(name));
    };
    QTest::newRow("baseline 4:2:0") << m_jpeg;
    QTest::newRow("progressive") << m_progressive;
    QTest::newRow("4:4:4") << magick({QStringLiteral("-sampling-factor"), QStringLiteral("1x1")}, "s444.jpg");
    QTest::newRow("4:2:2") << magick({QStringLiteral("-sampling-factor"), QStringLiteral("2x1")}, "s422.jpg");
    QTest::newRow("grey") << magick({QStringLiteral("-colorspace"), QStringLiteral("gray")}, "grey.jpg");
    QTest::newRow("restart markers")
        << magick({QStringLiteral("-define"), QStringLiteral("jpeg:restart-interval=1")}, "restart.jpg");
    // Left to Qt's reader, which knows Adobe's inverted CMYK.
    QTest::newRow("CMYK") << magick({QStringLiteral("-colorspace"), QStringLiteral("cmyk")}, "cmyk.jpg");
    QByteArray noise;
    QBuffer buffer(&noise);
    buffer.open(QIODevice::WriteOnly);
    testutils::noiseImage(601, 399, 7).save(&buffer, "JPEG", 90);
    QTest::newRow("odd size, Qt's writer") << noise;
    QByteArray progressiveNoise;
    QBuffer progressiveBuffer(&progressiveNoise);
    progressiveBuffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&progressiveBuffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(testutils::noiseImage(333, 211, 8));
    QTest::newRow("progressive, Qt's writer") << progressiveNoise;
    for (const quint16 orientation : {2, 3, 5, 6, 7, 8})
        QTest::newRow(qPrintable(QStringLiteral("orientation %1").arg(orientation)))
            << testutils::jpegWithOrientation(testutils::noiseImage(37, 23, orientation), orientation);
    for (const int quality : {80, 100}) { // 100: lossless
        for (const bool alpha : {false, true}) {
            QImage picture = testutils::noiseImage(301, 203, quality + alpha);
            if (alpha) { // alpha falling from left to right
                picture = picture.convertToFormat(QImage::Format_ARGB32);
                for (int y = 0; y < picture.height(); ++y) {
                    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
                    for (int x = 0; x < picture.width(); ++x)
                        row[x] = (row[x] & 0xFFFFFFu) | (quint32(255 - x * 255 / 300) << 24);
                }
            }
            QByteArray webp;
            QBuffer webpBuffer(&webp);
            webpBuffer.open(QIODevice::WriteOnly);
            picture.save(&webpBuffer, "WEBP", quality);
            QTest::newRow(qPrintable(QStringLiteral("WebP %1%2").arg(quality == 100 ? "lossless" : "lossy",
                                                                    alpha ? ", alpha" : "")))
                << webp;
        }
    }
    QTest::newRow("WebP from ImageMagick") << magick({}, "rose.webp");
}

void TestLoadPicture::decodesAsQtsReader()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!bytes.isEmpty());
    const QString path = m_sandbox.writeFile(QStringLiteral("compared.picture"), bytes);
    QImageReader qt(path);
    qt.setAutoTransform(true);
    const QImage expected = qt.read();
    QVERIFY(!expected.isNull());
    const QImage image = loadPicture(path);
    QCOMPARE(image.format(), expected.format());
    QCOMPARE(image.size(), expected.size());
    QVERIFY(image == expected);

    // At a preview's size: libjpeg's scaling as Qt asks for it, then the same smooth scaling.
    for (const QSize bound : {QSize(30, 30), QSize(9, 50), QSize(expected.width() / 2, 1000)}) {
        const QSize shown = expected.size().scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        QImageReader scaled(path);
        scaled.setAutoTransform(true);
        scaled.setScaledSize(scaled.transformation().testFlag(QImageIOHandler::TransformationRotate90)
                                 ? shown.transposed()
                                 : shown);
        const QImage small = scaled.read();
        const QImage preview = loadPicturePreview(path, bound);
        QCOMPARE(preview.size(), small.size());
        QCOMPARE(preview.format(), small.format());
        QVERIFY2(preview == small, qPrintable(QStringLiteral("at %1 x %2").arg(bound.width()).arg(bound.height())));
    }
}

// A cancel stops the decoding of a large picture at once, not when the decoder is done: set
// before the read nothing is decoded, set part way the read ends with the cancel's refusal in a
// small part of the time the rest would take. (A TIFF is read to its end: libtiff, refused its
// first strip, writes in front of its buffer.)
void TestLoadPicture::cancelStopsTheDecode_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("progressive");
    QTest::newRow("JPEG") << QStringLiteral("jpeg") << false;
    QTest::newRow("progressive JPEG") << QStringLiteral("jpeg") << true;
    QTest::newRow("PNG") << QStringLiteral("png") << false;
    QTest::newRow("WebP") << QStringLiteral("webp") << false;
}

void TestLoadPicture::cancelStopsTheDecode()
{
    QFETCH(QString, format);
    QFETCH(bool, progressive);
    const QString path = m_sandbox.filePath(QStringLiteral("large.") + format);
    {
        QImageWriter writer(path, format.toLatin1());
        writer.setProgressiveScanWrite(progressive);
        writer.setQuality(90);
        QVERIFY2(writer.write(testutils::noiseImage(3000, 2400, 11)), qPrintable(writer.errorString()));
    }
    std::atomic<bool> cancelled{true};
    PictureRefusal refusal = PictureRefusal::None;
    QString reason;
    QVERIFY(loadPicture(path, nullptr, &refusal, &reason, &cancelled).isNull());
    QCOMPARE(refusal, PictureRefusal::Cancelled);
    QCOMPARE(reason, QString::fromLatin1(cancelledRunText()));
    QVERIFY(loadPicturePreview(path, QSize(64, 64), nullptr, &reason, &cancelled).isNull());
    QCOMPARE(reason, QString::fromLatin1(cancelledRunText()));

    cancelled = false;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!loadPicture(path, nullptr, nullptr, nullptr, &cancelled).isNull());
    const qint64 whole = clock.nsecsElapsed();

    std::int64_t cancelledAt = 0;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::nanoseconds(whole / 4));
        cancelledAt = clock.nsecsElapsed();
        cancelled = true;
    });
    clock.restart();
    const QImage image = loadPicture(path, nullptr, &refusal, &reason, &cancelled);
    const qint64 ended = clock.nsecsElapsed();
    canceller.join();
    qInfo("whole read %.0f ms; cancelled after %.0f ms, ended %.1f ms later", whole / 1e6,
          cancelledAt / 1e6, (ended - cancelledAt) / 1e6);
    QVERIFY2(cancelledAt < ended, "the read ended before the cancel");
    QVERIFY(image.isNull());
    QCOMPARE(refusal, PictureRefusal::Cancelled);
    // Three quarters of the read were still to come; relative to the machine's own pace.
    QVERIFY2(ended - cancelledAt < whole / 4, qPrintable(QString::number((ended - cancelledAt) / 1e6)));
}

ROTOLOOP_TEST_MAIN(TestLoadPicture)
#include "tst_loadpicture.moc"
