// The live preview: frame for frame the generator's animation shrunk to the label, following the
// form, writing nothing and never running ImageMagick; and pictures dropped on the window.

#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QStatusBar>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>

#include "output/imagemagick/imagemagick.h"
#include "render/backside.h"
#include "render/generaterequest.h"
#include "render/previewanimation.h"
#include "testutils.h"
#include "ui/mainwindow.h"
#include "ui/motionpreview.h"
#include "ui/settingsstore.h"

#include <cmath>
#include <memory>

namespace {

// Object names of the form's motion buttons. checkModes walks this whole list, so a motion missing
// here would keep the state it had before the call.
const QStringList kModes{"radioSpin", "radioOscillate", "radioYawSpin", "radioFlipUD", "radioGlobe"};

// Quadrants that show every turn and mirror, a soft disc with a transparent rim, on a transparent
// margin: edges of every kind for the scaling to work on.
QImage facePicture(const QColor& tint)
{
    QImage image(300, 200, QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory. Without this fill the margin would be random
    // pixels: the quadrants cover x 20 to 280 and y 10 to 190, leaving 20 pixels free at the sides
    // and 10 above and below.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(20, 10, 130, 90, Qt::red);
    p.fillRect(150, 10, 130, 90, Qt::green);
    p.fillRect(20, 100, 130, 90, Qt::blue);
    // The tint marks whose picture this is: the tests pass yellow for the front, magenta for the
    // back and cyan for a dropped picture.
    p.fillRect(150, 100, 130, 90, tint);
    // The gradient's radius equals the disc's, 70, so alpha falls from 230 at the centre to 0
    // exactly at the rim and the disc blends into the quadrants without a hard edge.
    QRadialGradient glow(QPointF(150, 100), 70);
    glow.setColorAt(0.0, QColor(255, 255, 255, 230));
    glow.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setBrush(glow);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(150, 100), 70, 70);
    return image;
}

// How far two pictures differ. Rows marked exact are judged by `largest` alone, the others by
// `mean` and `farOff`, which tolerate a few strongly differing pixels along edges.
struct Closeness
{
    double mean = 0.0; // mean of the largest channel difference of each pixel
    double farOff = 0.0; // share of pixels with a channel off by more than 32
    int largest = 0;
};

// Compared premultiplied: a transparent pixel is transparent whatever colour it keeps.
Closeness closeness(const QImage& actual, const QImage& expected)
{
    Closeness c;
    // Pictures of different sizes get the worst values, so both kinds of check fail, and the pixel
    // loop never runs past the end of the smaller one.
    if (actual.size() != expected.size()) {
        c.mean = c.largest = 255;
        c.farOff = 1.0;
        return c;
    }
    // Both sides are brought to the same 32-bit format, which is also what makes reading the scan
    // lines as QRgb valid.
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage b = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    qint64 sum = 0;
    qint64 far = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            int worst = 0;
            // Compares blue, green, red and alpha in turn. For 0xff102030 against 0xff105035 the
            // differences are 5, 48, 0 and 0, so `worst` is 48. The casts to int matter: QRgb is
            // unsigned, and 0x20 - 0x50 would wrap to a huge number.
            for (int shift = 0; shift < 32; shift += 8)
                worst = qMax(worst, qAbs(int((p[x] >> shift) & 0xff) - int((q[x] >> shift) & 0xff)));
            sum += worst;
            // The comparison adds 1 or 0, so a difference of exactly 32 is not yet far off.
            far += worst > 32;
            c.largest = qMax(c.largest, worst);
        }
    }
    // The cast comes before the division; in whole numbers a share such as 500 of 16384 pixels
    // would become 0 instead of about 0.03.
    c.mean = double(sum) / (a.width() * a.height());
    c.farOff = double(far) / (a.width() * a.height());
    return c;
}

// The caller owns the result and must keep it alive while drag and drop events use it, as they
// hold just the pointer.
QMimeData* urlsMime(const QList<QUrl>& urls)
{
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
}

} // namespace

// Qt Test calls init and cleanup around each test row, so each starts with a fresh sandbox and
// window. The tests fill in the real form by object name, let the event loop run until
// MotionPreview signals, and then compare the label's pixmap with frames prepared directly from a
// GenerateRequest made by requestFor. The drop tests send drag events straight to the widgets
// instead. QObject has to stay the first base class, as moc requires.
class TestMotionPreview : public QObject, protected testutils::WindowFixture
{
    Q_OBJECT

private:
    // These paths are worked out on each call because init replaces the sandbox for each test;
    // they mean nothing before init has made one. work() becomes the current directory and temp()
    // the temporary directory, so stray files of either kind can be told apart.
    QString front() const { return sandbox->filePath(QStringLiteral("front.png")); }
    QString back() const { return sandbox->filePath(QStringLiteral("back.png")); }
    QString work() const { return sandbox->filePath(QStringLiteral("work")); }
    QString temp() const { return sandbox->filePath(QStringLiteral("tmp")); }
    QString magickLog() const { return sandbox->filePath(QStringLiteral("magick-calls")); }

    // Looked up by object name, which gives null if the window has no such child; init checks that
    // once so the tests can use the result directly.
    MotionPreview* preview() const
    {
        return window->findChild<MotionPreview*>(QStringLiteral("motionPreview"));
    }
    QLabel* label() const { return widget<QLabel>("lblPreview"); }

    // Sets each mode explicitly, on or off, so an empty list clears them all. Several names may be
    // given: the rows that combine motions rely on the buttons not excluding one another.
    void checkModes(const QStringList& names)
    {
        for (const QString& name : kModes)
            window->findChild<QRadioButton*>(name)->setChecked(names.contains(name));
    }

    // The request as Generate builds it from the form this fixture fills in, made here by hand so
    // the preview's reading of the form is checked too.
    GenerateRequest requestFor(const QStringList& modes, int fps, double duration, int size) const
    {
        GenerateRequest request;
        request.frontPath = front();
        request.fps = fps;
        request.size = size;
        request.duration = duration;
        // Whole seconds, rounded up: a duration of 1.0 gives 1, 1.5 gives 2.
        request.seconds = int(std::ceil(duration));
        // The background is a fixed default here, and timing, fitTurn and globeAxis are not filled
        // in at all. A test that changes those controls must set the matching fields on the result
        // itself.
        request.background = Qt::transparent;
        request.spin = modes.contains(QStringLiteral("radioSpin"));
        request.yaw = modes.contains(QStringLiteral("radioYawSpin"));
        request.flip = modes.contains(QStringLiteral("radioFlipUD"));
        request.oscillate = modes.contains(QStringLiteral("radioOscillate"));
        request.globe = modes.contains(QStringLiteral("radioGlobe"));
        // From here on the values are read from the widgets, so call this after the form has been
        // filled in, not before.
        request.yawTurns = widget<QDoubleSpinBox>("spinYawMax")->value();
        // The field holds a decimal number but the request takes whole cycles; the cast cuts off
        // the fraction, so 2.5 would give 2.
        request.flipCycles = int(widget<QDoubleSpinBox>("spinYawMax_2")->value());
        request.amplitude = widget<QSpinBox>("spinMaxDegrees")->value();
        request.globeTurns = widget<QDoubleSpinBox>("spinGlobeRotations")->value();
        request.globeZoom = widget<QDoubleSpinBox>("spinGlobeZoom")->value();
        request.backPath = widget<QLineEdit>("editBackPath")->text().trimmed();
        request.crop = widget<QCheckBox>("checkCropToContent")->isChecked();
        request.upsideDown = widget<QRadioButton>("radioSimBackfaceUpsideDown")->isChecked();
        // Upside-down is a variant of the simulated back, so choosing it sets both flags, while
        // the plain button sets this one alone.
        request.simulateBack = request.upsideDown || widget<QRadioButton>("radioSimBackface")->isChecked();
        return request;
    }

    void setTiming(int fps, double duration, int size)
    {
        widget<QSpinBox>("spinFPS")->setValue(fps);
        widget<QDoubleSpinBox>("spinDuration")->setValue(duration);
        widget<QSpinBox>("spinSizePx")->setValue(size);
    }

    // Waits for the next motion to start and for `count` of its frames, then hands each frame
    // the label showed to `check` with its index. Exactly one motion may start meanwhile.
    void watchFrames(int count, const std::function<void(int, const QImage&)>& check)
    {
        // The caller must not let the event loop run between changing the form and this call, or
        // the start could be missed and the wait would time out.
        QSignalSpy started(preview(), &MotionPreview::motionStarted);
        QList<QPair<int, QImage>> frames;
        const QMetaObject::Connection watching =
            connect(preview(), &MotionPreview::frameShown, this, [&](int index) {
                // Frames seen before the start belong to an earlier motion and are skipped. The
                // picture is taken within the signal because the label moves on to the next frame
                // afterwards.
                if (!started.isEmpty() && frames.size() < count)
                    frames.append({index, label()->pixmap().toImage()});
            });
        // Runs the event loop while waiting. The limit covers preparing the motion as well as
        // playing it, so it is far longer than the second or so the frames take.
        QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= count, 30000);
        disconnect(watching);
        // A second start would mean the collected frames come from two motions and their indexes
        // could not be compared with one animation.
        QCOMPARE(started.size(), 1);
        // Checking waits until all frames are collected, so slow comparisons do not hold up the
        // playback being watched.
        for (const auto& frame : frames)
            check(frame.first, frame.second);
    }

private slots:
    // The order matters: the sandbox comes first because the paths depend on it, then the files,
    // directories and environment, and the window last so that it is created in these
    // surroundings.
    void init()
    {
        testutils::clearSettingsStore();
        sandbox = std::make_unique<testutils::Sandbox>();
        QVERIFY(sandbox->isValid());
        QVERIFY(!sandbox->saveImage(QStringLiteral("front.png"), facePicture(Qt::yellow)).isEmpty());
        // Mirrored top to bottom as well as tinted differently: the magenta quadrant ends up at
        // the top right and red at the bottom left, so a back face that is swapped or turned
        // wrongly shows up in the comparison.
        QVERIFY(!sandbox->saveImage(QStringLiteral("back.png"), facePicture(Qt::magenta).mirrored(false, true)).isEmpty());
        QVERIFY(QDir().mkpath(work()));
        QVERIFY(QDir().mkpath(temp()));
        cwd = std::make_unique<testutils::ScopedCurrentDir>(work());
        // On Unix, Qt takes its temporary directory from TMPDIR, so temporary files land in the
        // sandbox where a test can list them.
        tmpdir = std::make_unique<testutils::ScopedEnv>("TMPDIR", QFile::encodeName(temp()));
        // Stand-ins for both names ImageMagick is found under: any call is written down.
        const QByteArray record = "echo \"$0 $*\" >> '" + QFile::encodeName(magickLog()) + "'\nexit 0\n";
        // The scripts end with 0, so a caller would notice nothing wrong; the log is what gives
        // the call away.
        sandbox->writeScript(QStringLiteral("magick"), record);
        sandbox->writeScript(QStringLiteral("convert"), record);
        putToolsFirstOnPath();
        // Each test starts with the back face not simulated, whatever an earlier one chose.
        QSettings(QStringLiteral("MyCompany"), QStringLiteral("LoopForge")).remove(QStringLiteral("backfaceMode"));
        window = std::make_unique<MainWindow>();
        window->show();
        // The tests read the label's size, which is settled only once the window has been laid out
        // and shown.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(preview());
    }
    void cleanup() { tear(); }

    // Every frame the label shows is the generator's frame of that index shrunk to the label:
    // the same branch, faces, back face, crop, zoom and axis. Up to twice the label's edge the
    // preview is the big frame scaled exactly; beyond that only the scaling differs.
    void framesAreTheGenerators_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<int>("size");
        // Words separated by spaces, each looked for with contains(). A new word must therefore
        // not be part of another one or contain it; "black" and "back" can coexist because "black"
        // does not contain "back".
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("exact");
        const QStringList spin{"radioSpin"};
        QTest::newRow("spin at its own size") << spin << 128 << "" << true;
        QTest::newRow("spin, GIF twice the label") << spin << 2 << "" << true;
        QTest::newRow("spin, big GIF") << spin << 1024 << "" << false;
        QTest::newRow("globe wins over spin") << QStringList{"radioSpin", "radioGlobe"} << 2
                                              << "" << true;
        QTest::newRow("spin and oscillate: the card") << QStringList{"radioSpin", "radioOscillate"}
                                                       << 2 << "" << true;
        QTest::newRow("yaw, back picture") << QStringList{"radioYawSpin"} << 2 << "back" << true;
        QTest::newRow("flip, upside-down simulated back, crop")
            << QStringList{"radioFlipUD"} << 2 << "upsidedown crop" << true;
        QTest::newRow("yaw and flip, simulated back") << QStringList{"radioYawSpin", "radioFlipUD"}
                                                      << 2 << "simulate" << true;
        QTest::newRow("oscillate, black") << QStringList{"radioOscillate"} << 2 << "black" << true;
        QTest::newRow("globe vertical, back, zoom") << QStringList{"radioGlobe"} << 2
                                                    << "back vertical zoom" << true;
        QTest::newRow("globe tumbling, big GIF") << QStringList{"radioGlobe"} << 1024 << "both"
                                                 << false;
        QTest::newRow("spin reversed from 90, eased boomerang, the whole turn")
            << spin << 2 << "timing fit" << true;
        QTest::newRow("yaw with a rest, a colour of one's own")
            << QStringList{"radioYawSpin"} << 2 << "rest custom" << true;
        QTest::newRow("globe boomerang from 90") << QStringList{"radioGlobe"} << 2 << "timing" << true;
    }
    // Sets the form from the row, describes the same motion by hand in a request, and lets the
    // generator's own preparation supply the expected frames. What the label showed is then
    // compared index by index.
    void framesAreTheGenerators()
    {
        QFETCH(QStringList, modes);
        QFETCH(int, size);
        QFETCH(QString, extra);
        QFETCH(bool, exact);

        // The contents rectangle leaves out the label's frame. The animation is square, so the
        // shorter side limits it.
        const QSize inside = label()->contentsRect().size();
        const int labelEdge = qMin(inside.width(), inside.height());
        // The row of size 128 counts on the GIF fitting the label without being shrunk.
        QVERIFY(labelEdge >= 128);
        // 2 stands for twice the label's edge.
        if (size == 2)
            size = 2 * labelEdge;
        if (extra.contains(QLatin1String("back")))
            widget<QLineEdit>("editBackPath")->setText(back());
        widget<QCheckBox>("checkCropToContent")->setChecked(extra.contains(QLatin1String("crop")));
        if (extra.contains(QLatin1String("upsidedown")))
            widget<QRadioButton>("radioSimBackfaceUpsideDown")->setChecked(true);
        if (extra.contains(QLatin1String("simulate")))
            widget<QRadioButton>("radioSimBackface")->setChecked(true);
        // The combo boxes are set by position: here 1 is black, and for the globe's axis below 1
        // is vertical and 2 is both. Reordering the entries in the form breaks these rows.
        if (extra.contains(QLatin1String("black")))
            widget<QComboBox>("comboBackground")->setCurrentIndex(1);
        if (extra.contains(QLatin1String("vertical")))
            widget<QComboBox>("comboGlobeAxis")->setCurrentIndex(1);
        if (extra.contains(QLatin1String("both")))
            widget<QComboBox>("comboGlobeAxis")->setCurrentIndex(2);
        if (extra.contains(QLatin1String("zoom")))
            widget<QDoubleSpinBox>("spinGlobeZoom")->setValue(160);
        // The expected timing is written out by hand beside the widget changes rather than read
        // back. Rows without "timing" or "rest" thus also check that the form's defaults agree
        // with a default MotionTiming.
        MotionTiming timing;
        if (extra.contains(QLatin1String("timing"))) {
            widget<QCheckBox>("checkReverse")->setChecked(true);
            widget<QCheckBox>("checkBoomerang")->setChecked(true);
            widget<QComboBox>("comboEasing")->setCurrentIndex(1);
            widget<QSpinBox>("spinStartAngle")->setValue(90);
            timing.reverse = true;
            timing.boomerang = true;
            timing.easing = Easing::Ease;
            timing.startDegrees = 90;
        }
        if (extra.contains(QLatin1String("rest"))) {
            widget<QDoubleSpinBox>("spinHold")->setValue(0.2);
            // This one needs no line of its own in the expected request, since requestFor reads
            // the number of turns from the field.
            widget<QDoubleSpinBox>("spinYawMax")->setValue(1.0);
            timing.holdSeconds = 0.2;
        }
        widget<QCheckBox>("checkFitTurn")->setChecked(extra.contains(QLatin1String("fit")));
        if (extra.contains(QLatin1String("custom")))
            window->setCustomBackground(QColor(0x33, 0x66, 0x99));
        // A low rate and one second keep the loop to a handful of frames, so preparing full-size
        // pictures and watching more than a whole loop stays quick.
        const int fps = 7;
        setTiming(fps, 1.0, size);
        checkModes(modes);
        // The picture goes in last, after the rest of the form, so the motion waited for below is
        // that of the finished form.
        widget<QLineEdit>("editImagePath")->setText(front());

        GenerateRequest request = requestFor(modes, fps, 1.0, size);
        // Guards the test itself: if a word in the row failed to reach the form, the preview and
        // the request would agree with each other while testing the wrong case.
        QCOMPARE(request.crop, extra.contains(QLatin1String("crop")));
        QCOMPARE(request.simulateBack, extra.contains(QLatin1String("simulate"))
                                           || extra.contains(QLatin1String("upsidedown")));
        if (extra.contains(QLatin1String("black")))
            request.background = Qt::black;
        if (extra.contains(QLatin1String("custom")))
            request.background = QColor(0x33, 0x66, 0x99);
        request.timing = timing;
        request.fitTurn = extra.contains(QLatin1String("fit"));
        request.globeAxis = extra.contains(QLatin1String("vertical")) ? GlobeVertical
                            : extra.contains(QLatin1String("both"))   ? GlobeBoth
                                                                      : GlobeHorizontal;
        Animation gif;
        // These frames have the GIF's full size; they are shrunk below, one at a time, for the
        // comparison.
        QVERIFY(prepareRequestedAnimation(request, {}, &gif, nullptr));
        // The preview shrinks but never enlarges: with a label edge of 200, a GIF of 1024 is shown
        // at 200 and one of 128 stays at 128.
        const int edge = qMin(labelEdge, gif.frameSize);

        QList<int> order;
        // Two frames beyond the loop's length, so the step from the last frame back to the first
        // is watched too.
        watchFrames(gif.frameCount + 2, [&](int index, const QImage& shown) {
            order.append(index);
            const QImage expected = scaledPreviewFrame(gif.frame(index), edge);
            const Closeness c = closeness(shown, expected);
            const QString where = QStringLiteral("frame %1: mean %2, largest %3, far off %4")
                                      .arg(index).arg(c.mean).arg(c.largest).arg(c.farOff);
            // Exact rows allow a rounding step of 1 per channel. The others allow a small average
            // difference and fewer than 5 % of pixels clearly off, since scaling at a different
            // stage changes the edges.
            if (exact) {
                QVERIFY2(c.largest <= 1, qPrintable(where));
            } else {
                QVERIFY2(c.mean < 4.0 && c.farOff < 0.05, qPrintable(where));
            }
        });
        QCOMPARE(preview()->animation().frameCount, gif.frameCount);
        // The prepared animation already has the label's size, not the GIF's, while the frame
        // count and rate around this check stay those of the GIF.
        QCOMPARE(preview()->animation().frameSize, edge);
        QCOMPARE(preview()->animation().fps, gif.fps);
        // In order, from the first frame, and round again.
        QList<int> expectedOrder;
        // For a loop of 7 frames this gives 0 to 6, then 0 and 1.
        for (int i = 0; i < gif.frameCount + 2; ++i)
            expectedOrder.append(i % gif.frameCount);
        QCOMPARE(order, expectedOrder);
    }

    // The frames are timed as the GIF plays: a 60 fps loop is shown at the 50 fps the GIF holds.
    void playsAtTheGifsRate()
    {
        setTiming(60, 2.0, 128);
        checkModes({QStringLiteral("radioFlipUD")});
        widget<QLineEdit>("editImagePath")->setText(front());
        QSignalSpy started(preview(), &MotionPreview::motionStarted);
        // The spy was made after the form was changed, yet misses nothing, because the event loop
        // first runs in this wait.
        QVERIFY(started.wait(10000));
        // GIF delays are whole hundredths of a second: a 60th is about 1.67 of them and becomes 2,
        // which is 50 frames a second.
        QCOMPARE(preview()->animation().fps, gifFrameRate(60));
        // Two seconds therefore hold 100 frames, not 120.
        QCOMPARE(preview()->animation().frameCount, 2 * gifFrameRate(60));
    }

    // Each control of the motion's timing, the whole-turn fit and a custom colour restart the
    // preview at once with what they change.
    void timingControlsRestartThePreview()
    {
        setTiming(6, 1.0, 128);
        checkModes({QStringLiteral("radioSpin")});
        widget<QLineEdit>("editImagePath")->setText(front());
        QSignalSpy started(preview(), &MotionPreview::motionStarted);
        QVERIFY(started.wait(10000));
        // Applied one after another without resetting, so each must differ from the state left by
        // the one before; a Qt widget set to the value it already has signals no change. The two
        // colours at the end check that going from one custom colour to another restarts as well.
        const std::function<void()> changes[] = {
            [this] { widget<QCheckBox>("checkReverse")->setChecked(true); },
            [this] { widget<QCheckBox>("checkBoomerang")->setChecked(true); },
            [this] { widget<QComboBox>("comboEasing")->setCurrentIndex(1); },
            [this] { widget<QDoubleSpinBox>("spinHold")->setValue(0.3); },
            [this] { widget<QSpinBox>("spinStartAngle")->setValue(45); },
            [this] { widget<QCheckBox>("checkFitTurn")->setChecked(true); },
            [this] { window->setCustomBackground(QColor(0x33, 0x66, 0x99)); },
            [this] { window->setCustomBackground(QColor(0x99, 0x33, 0x66)); },
        };
        for (const auto& change : changes) {
            // Cleared before the change, so that the start waited for next is the one this change
            // caused.
            started.clear();
            change();
            QVERIFY(started.wait(10000));
        }
        // What plays is the form's last state: every option at once.
        GenerateRequest request = requestFor({QStringLiteral("radioSpin")}, 6, 1.0, 128);
        request.timing.reverse = true;
        request.timing.boomerang = true;
        request.timing.easing = Easing::Ease;
        request.timing.holdSeconds = 0.3;
        request.timing.startDegrees = 45;
        request.fitTurn = true;
        request.background = QColor(0x99, 0x33, 0x66);
        Animation gif;
        QVERIFY(prepareRequestedAnimation(request, {}, &gif, nullptr));
        QSignalSpy shown(preview(), &MotionPreview::frameShown);
        QVERIFY(shown.wait(10000));
        // The label still shows this frame: no events are handled between the end of the wait and
        // the reading of the pixmap below.
        const int index = shown.last().at(0).toInt();
        // Compared without shrinking, since at size 128 the preview's frames are as large as the
        // GIF's.
        COMPARE_IMAGES(label()->pixmap().toImage(), gif.frame(index));
    }

    // A changed value restarts the preview with the new motion; a burst of changes within the
    // settling time prepares only the last state of the form.
    void followsTheForm()
    {
        setTiming(6, 1.0, 128);
        checkModes({QStringLiteral("radioSpin")});
        widget<QLineEdit>("editImagePath")->setText(front());
        QSignalSpy started(preview(), &MotionPreview::motionStarted);
        QVERIFY(started.wait(10000));
        QSignalSpy shown(preview(), &MotionPreview::frameShown);
        // A frame must have been shown before the form changes, so that what follows tests
        // replacing a running motion and not a first start.
        QVERIFY(shown.wait(10000));

        // Typed digit by digit into a field: 3, then 30.
        started.clear();
        // These four changes happen without a turn of the event loop between them, so they fall
        // within one settling time.
        checkModes({QStringLiteral("radioOscillate")});
        widget<QSpinBox>("spinMaxDegrees")->setValue(3);
        widget<QSpinBox>("spinMaxDegrees")->setValue(30);
        widget<QSpinBox>("spinFPS")->setValue(8);
        QVERIFY(started.wait(10000));
        // Waits well beyond the settling time, to give a superfluous second start the chance to
        // show itself before the count is checked.
        QTest::qWait(3 * MotionPreview::kSettleMs);
        QCOMPARE(started.size(), 1);

        // Takes the swing from the field, which now holds 30. Had the preview been prepared for
        // the passing value 3, the frame compared below would not match.
        GenerateRequest request = requestFor({QStringLiteral("radioOscillate")}, 8, 1.0, 128);
        Animation gif;
        QVERIFY(prepareRequestedAnimation(request, {}, &gif, nullptr));
        QCOMPARE(preview()->animation().frameCount, gif.frameCount);
        // Drops the frames recorded so far, which may be those of the earlier spin.
        shown.clear();
        QVERIFY(shown.wait(10000));
        const int index = shown.last().at(0).toInt();
        const QString difference = testutils::imageDifference(
            label()->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
            gif.frame(index).convertToFormat(QImage::Format_ARGB32));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));

        // No motion chosen: the still picture, as the front field shows it.
        QSignalSpy stopped(preview(), &MotionPreview::motionStopped);
        checkModes({});
        QVERIFY(stopped.wait(10000));
        QVERIFY(!preview()->isPlaying());
        // The size tells still picture and motion apart: the front picture is 300 by 200, so in a
        // label of 240 by 240 it becomes 240 by 160, while the frames of a motion are square.
        const QImage still = QPixmap(front())
                                 .scaled(label()->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                 .toImage();
        QCOMPARE(label()->pixmap().toImage().size(), still.size());
        // A timer or preparation still under way would replace the still picture within this time,
        // and the second size check would catch it.
        QTest::qWait(5 * MotionPreview::kSettleMs);
        QCOMPARE(label()->pixmap().toImage().size(), still.size());

        // A motion again, then a front path that is no picture: the label is empty, as the field
        // leaves it, and no old frame comes back over it.
        checkModes({QStringLiteral("radioGlobe")});
        // The spy still holds earlier starts, but wait() returns true only for a signal that
        // arrives while it waits.
        QVERIFY(started.wait(10000));
        // Named .png but holding text, so the content and not the name has to decide.
        const QString text = sandbox->writeFile(QStringLiteral("notes.png"), "not a picture");
        stopped.clear();
        widget<QLineEdit>("editImagePath")->setText(text);
        QVERIFY(stopped.wait(10000));
        QTest::qWait(5 * MotionPreview::kSettleMs);
        QVERIFY(label()->pixmap().isNull());
        QVERIFY(!preview()->isPlaying());
    }

    // However long it plays, the preview writes nothing (no workspace, no frame files, no GIF)
    // and never asks for ImageMagick; a back face the generator simulates is gone again once read.
    void writesNothingAndRunsNoMagick_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<bool>("simulate");
        QTest::newRow("spin") << QStringList{"radioSpin"} << false;
        QTest::newRow("oscillate") << QStringList{"radioOscillate"} << false;
        QTest::newRow("flip, simulated back") << QStringList{"radioFlipUD"} << true;
        QTest::newRow("globe, simulated back") << QStringList{"radioGlobe"} << true;
    }
    void writesNothingAndRunsNoMagick()
    {
        QFETCH(QStringList, modes);
        QFETCH(bool, simulate);
        // A real output path is filled in, so that a GIF written by mistake would have a known
        // place to appear. It lies outside both work() and temp(), which are checked separately.
        const QString output = sandbox->filePath(QStringLiteral("out.gif"));
        widget<QLineEdit>("editOutputPath")->setText(output);
        widget<QRadioButton>("radioSimBackface")->setChecked(simulate);
        setTiming(12, 1.0, 256);
        checkModes(modes);
        widget<QLineEdit>("editImagePath")->setText(front());
        // One second at 12 frames a second, watched for 14 frames, so the loop has come round and
        // any writing done at its end would have happened.
        watchFrames(14, [](int, const QImage& shown) { QVERIFY(!shown.isNull()); });

        QVERIFY(!QFileInfo::exists(magickLog()));
        QVERIFY(!QFileInfo::exists(output));
        // Hidden entries are listed too; otherwise a file whose name begins with a dot would go
        // unnoticed.
        QCOMPARE(QDir(work()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        QStringList written;
        // Looks for files at any depth; an empty directory left behind does not count as something
        // written.
        QDirIterator it(temp(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            written.append(QDir(temp()).relativeFilePath(it.next()));
        // A simulated back face is a file of the preview's own, removed once its picture is read.
        QCOMPARE(written, QStringList());
    }

    // A picture dropped on the window is taken as the Front Image dialog takes a chosen one; on
    // the back-picture row it becomes the back picture; anything else is refused and changes
    // nothing.
    void dropPicture_data()
    {
        QTest::addColumn<QString>("target"); // a widget, or "window@<widget>" for its spot
        QTest::addColumn<QString>("drop");   // picture, text, folder, web, plain, movable
        QTest::addColumn<QString>("taken");  // front, back or none
        QTest::addColumn<QString>("said");   // what the status bar says of a refused drop
        QTest::newRow("picture on the window") << "window@lblPreview" << "picture" << "front" << "";
        QTest::newRow("picture on the front field") << "editImagePath" << "picture" << "front" << "";
        QTest::newRow("picture on the back field") << "editBackPath" << "picture" << "back" << "";
        QTest::newRow("picture on the back button, via the window")
            << "window@btnBrowseBack" << "picture" << "back" << "";
        // Only the back-picture row has a meaning of its own for pictures; dropped on the output
        // field, one still becomes the front picture.
        QTest::newRow("picture on the output field") << "editOutputPath" << "picture" << "front" << "";
        QTest::newRow("picture named .txt") << "window@lblPreview" << "renamed" << "front" << "";
        QTest::newRow("text file") << "window@lblPreview" << "text" << "none" << "notes.png is not a picture Rotoloop can read.";
        QTest::newRow("text file on the front field") << "editImagePath" << "text" << "none" << "notes.png is not a picture Rotoloop can read.";
        QTest::newRow("folder") << "window@lblPreview" << "folder" << "none" << "drops is a folder: drop a picture file.";
        QTest::newRow("web address") << "window@lblPreview" << "web" << "none" << "is a web address.";
        QTest::newRow("missing file") << "editBackPath" << "missing" << "none" << "gone.png cannot be found.";
        QTest::newRow("move only") << "window@lblPreview" << "movable" << "none" << "can only move the file";
    }
    // Sends a drag-enter and a drop event directly to the target, then checks all three path
    // fields, the remembered directory and the status bar, so that a drop which changes too much
    // fails as well as one that changes too little.
    void dropPicture()
    {
        QFETCH(QString, target);
        QFETCH(QString, drop);
        QFETCH(QString, taken);
        QFETCH(QString, said);
        // A value no drop could produce, so any write to the remembered directory can be seen
        // afterwards.
        writeSetting(settingskeys::lastImageDir, QStringLiteral("/nowhere"));
        auto* imageField = widget<QLineEdit>("editImagePath");
        auto* backField = widget<QLineEdit>("editBackPath");
        auto* outputField = widget<QLineEdit>("editOutputPath");

        // The second dot is deliberate in the check on the output name below, where all but the
        // last suffix must be kept.
        QString file = sandbox->filePath(QStringLiteral("drops/coin.front.png"));
        QVERIFY(!sandbox->saveImage(QStringLiteral("drops/coin.front.png"), facePicture(Qt::cyan)).isEmpty());
        QUrl url = QUrl::fromLocalFile(file);
        Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        if (drop == QLatin1String("renamed")) {
            file = sandbox->filePath(QStringLiteral("drops/coin.front.txt"));
            QVERIFY(QFile::copy(sandbox->filePath(QStringLiteral("drops/coin.front.png")), file));
            url = QUrl::fromLocalFile(file);
        } else if (drop == QLatin1String("text")) {
            url = QUrl::fromLocalFile(sandbox->writeFile(QStringLiteral("drops/notes.png"), "hello"));
        } else if (drop == QLatin1String("folder")) {
            url = QUrl::fromLocalFile(sandbox->filePath(QStringLiteral("drops")));
        } else if (drop == QLatin1String("web")) {
            url = QUrl(QStringLiteral("https://example.org/coin.png"));
        } else if (drop == QLatin1String("missing")) {
            url = QUrl::fromLocalFile(sandbox->filePath(QStringLiteral("drops/gone.png")));
        } else if (drop == QLatin1String("movable")) {
            actions = Qt::MoveAction;
        }

        QWidget* receiver = nullptr;
        QPoint position;
        // The prefix is 7 characters long, hence mid(7) for the widget's name. The event goes to
        // the window itself with the widget's centre in window coordinates, so the window has to
        // work out from the position which row was hit.
        if (target.startsWith(QLatin1String("window@"))) {
            auto* spot = window->findChild<QWidget*>(target.mid(7));
            QVERIFY(spot);
            receiver = window.get();
            position = spot->mapTo(window.get(), spot->rect().center());
        } else {
            receiver = window->findChild<QWidget*>(target);
            QVERIFY(receiver);
            // Here the widget gets the event itself, so the position is in its own coordinates.
            position = receiver->rect().center();
        }

        const std::unique_ptr<QMimeData> mime(urlsMime({url}));
        QDragEnterEvent enter(position, actions, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &enter);
        // The drop is sent even when the enter event was refused, which a real drag would not do;
        // the drop handler thus has to refuse on its own account.
        QDropEvent dropEvent(QPointF(position), actions, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &dropEvent);

        const QString dir = QFileInfo(file).absolutePath();
        if (taken == QLatin1String("none")) {
            QVERIFY(!enter.isAccepted());
            QVERIFY(!dropEvent.isAccepted());
            QCOMPARE(imageField->text(), QString());
            QCOMPARE(backField->text(), QString());
            QCOMPARE(outputField->text(), QString());
            QCOMPARE(readSetting(settingskeys::lastImageDir).toString(), QStringLiteral("/nowhere"));
            // Only part of the message is compared, as the row gives a fragment and not the full
            // sentence.
            QVERIFY2(window->statusBar()->currentMessage().contains(said),
                     qPrintable(window->statusBar()->currentMessage()));
        } else if (taken == QLatin1String("front")) {
            QVERIFY(enter.isAccepted());
            // The source offers moving as well. Answering with a copy matters, because after a
            // move the source may delete the user's file.
            QCOMPARE(dropEvent.dropAction(), Qt::CopyAction);
            QCOMPARE(imageField->text(), file);
            QCOMPARE(backField->text(), QString());
            // The GIF is proposed beside the picture: coin.front.png gives coin.front_anim.gif.
            // completeBaseName cuts just the last suffix, where baseName would leave "coin".
            QCOMPARE(outputField->text(),
                     QDir(dir).filePath(QFileInfo(file).completeBaseName() + "_anim.gif"));
            QCOMPARE(readSetting(settingskeys::lastImageDir).toString(), dir);
            QVERIFY(!label()->pixmap().isNull());
        } else {
            QVERIFY(enter.isAccepted());
            QCOMPARE(backField->text(), file);
            // A back picture sets its own field and nothing more: no output name is derived from
            // it and the remembered directory stays as it was.
            QCOMPARE(imageField->text(), QString());
            QCOMPARE(outputField->text(), QString());
            QCOMPARE(readSetting(settingskeys::lastImageDir).toString(), QStringLiteral("/nowhere"));
        }
    }

    // Text dragged without any file keeps the fields' own behaviour: it is pasted as text.
    void plainTextStillPastes()
    {
        auto* field = widget<QLineEdit>("editOutputPath");
        // Carries text and no URLs, which is what separates this from a dropped file, even though
        // the text looks like a path.
        QMimeData mime;
        mime.setText(QStringLiteral("/some/where.gif"));
        const QPoint position = field->rect().center();
        QDragEnterEvent enter(position, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(position), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &drop);
        QCOMPARE(field->text(), QStringLiteral("/some/where.gif"));
        // The path-like text must not have been taken for a picture as well.
        QCOMPARE(widget<QLineEdit>("editImagePath")->text(), QString());
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included at its end for the test to link.
ROTOLOOP_TEST_MAIN(TestMotionPreview)
#include "tst_motionpreview.moc"
