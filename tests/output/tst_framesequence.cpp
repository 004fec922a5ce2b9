#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "output/imagemagick/framesequence.h"
#include "fixtures.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <new>
#include <vector>

#include <unistd.h>

using testutils::LiveFrames;
using testutils::Sandbox;

using testutils::entries;

namespace {

// Frame i of a small test animation: a translucent disc that moves and changes colour, on a
// transparent premultiplied canvas, so every frame's PNG is different.
QImage testFrame(int i, int size = 24)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromHsv((i * 37) % 360, 200, 230, 160));
    p.drawEllipse(QPointF(size / 2.0 + (i % 7) - 3, size / 2.0), size / 3.0, size / 4.0);
    return image;
}

QStringList frameNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << frameFileName(i);
    return names;
}

// Lets frame(i) wait until a given later frame has been asked for, so the order in which the
// workers meet a failure is forced rather than left to chance.
class Gate
{
public:
    void arrive(int index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_called.insert(index);
        m_changed.notify_all();
    }
    bool waitFor(int index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_called.count(index) > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<int> m_called;
};

// Draws testFrame(i, 32), slowly enough that every started worker takes some frames, and notes
// which threads drew them.
struct ThreadRecorder
{
    std::mutex mutex;
    std::set<Qt::HANDLE> threads;

    FrameFunction frames()
    {
        return [this](int i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(QThread::currentThreadId());
            }
            QThread::msleep(2);
            return testFrame(i, 32);
        };
    }
};


} // namespace

class TestFrameSequence : public QObject
{
    Q_OBJECT

private slots:
    void frameFileName_data();
    void frameFileName();
    void writesEveryFrameInOrder();
    void nothingToWriteStillMakesTheFolder_data();
    void nothingToWriteStillMakesTheFolder();
    void listStopsAtFirstUnsavableFrame_data();
    void listStopsAtFirstUnsavableFrame();
    void pipelineStopsAtFirstFailure_data();
    void pipelineStopsAtFirstFailure();
    void pipelineWritesTheSequentialBytes();
    void pipelineKeepsOneFramePerWorker_data();
    void pipelineKeepsOneFramePerWorker();
    void pipelineUsesTheThreadsItGets_data();
    void pipelineUsesTheThreadsItGets();
    void pipelineUnderAProcessLimit();
    void childRunUnderAProcessLimit();
};

void TestFrameSequence::frameFileName_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::newRow("first") << 0 << "frame_0000.png";
    QTest::newRow("one digit") << 7 << "frame_0007.png";
    QTest::newRow("two digits") << 37 << "frame_0037.png";
    QTest::newRow("four digits") << 9999 << "frame_9999.png";
    QTest::newRow("10,001st frame") << 10000 << "frame_10000.png";
    QTest::newRow("five digits") << 12345 << "frame_12345.png";
}

void TestFrameSequence::frameFileName()
{
    QFETCH(int, index);
    QFETCH(QString, name);
    QCOMPARE(::frameFileName(index), name);
}

void TestFrameSequence::writesEveryFrameInOrder()
{
    Sandbox sandbox;
    const QString dir = sandbox.filePath("work/frames");
    const FrameList frames{testFrame(0), testFrame(1), testFrame(2)};

    QString error = "untouched";
    QVERIFY(saveFrameSequence(frames, dir, &error));
    QCOMPARE(error, QString("untouched"));
    QCOMPARE(entries(dir), QStringList({"frame_0000.png", "frame_0001.png", "frame_0002.png"}));
    for (int i = 0; i < frames.size(); ++i) {
        QImage written(dir + "/" + ::frameFileName(i), "PNG");
        COMPARE_IMAGES(written, frames[i]);
    }
}

void TestFrameSequence::nothingToWriteStillMakesTheFolder_data()
{
    QTest::addColumn<bool>("pipeline");
    QTest::addColumn<int>("frameCount");
    QTest::newRow("empty list") << false << 0;
    QTest::newRow("no frames") << true << 0;
    QTest::newRow("negative count") << true << -3;
}

void TestFrameSequence::nothingToWriteStillMakesTheFolder()
{
    QFETCH(bool, pipeline);
    QFETCH(int, frameCount);
    Sandbox sandbox;
    const QString dir = sandbox.filePath("a/b/frames");

    int calls = 0;
    QString error = "untouched";
    const bool ok = pipeline
        ? renderFrameSequence(frameCount, [&](int i) { ++calls; return testFrame(i); }, dir, &error)
        : saveFrameSequence(FrameList(), dir, &error);
    QVERIFY(ok);
    QCOMPARE(error, QString("untouched"));
    QVERIFY(QFileInfo(dir).isDir());
    QCOMPARE(entries(dir), QStringList());
    QCOMPARE(calls, 0);
}

void TestFrameSequence::listStopsAtFirstUnsavableFrame_data()
{
    QTest::addColumn<bool>("nullFrame");
    QTest::newRow("file cannot be written") << false;
    QTest::newRow("null image in the list") << true;
}

// The list writer reports "Failed saving" for any frame it cannot write, a null one included.
void TestFrameSequence::listStopsAtFirstUnsavableFrame()
{
    QFETCH(bool, nullFrame);
    Sandbox sandbox;
    const QString dir = sandbox.filePath("frames");
    FrameList frames;
    for (int i = 0; i < 12; ++i)
        frames << testFrame(i);
    QStringList expected = frameNames(5);
    if (nullFrame) {
        frames[5] = QImage();
    } else {
        QVERIFY(QDir().mkpath(dir + "/frame_0005.png"));
        expected << "frame_0005.png";
    }

    QString error;
    QVERIFY(!saveFrameSequence(frames, dir, &error));
    // The system's reason comes with a file that could not be written; a null frame has none.
    QCOMPARE(error, "Failed saving " + dir + "/frame_0005.png"
                        + (nullFrame ? QString() : QStringLiteral(" (Is a directory)")));
    QCOMPARE(entries(dir), expected);
    QVERIFY(!saveFrameSequence(frames, dir, nullptr));
}

void TestFrameSequence::pipelineStopsAtFirstFailure_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("unwritable");        // index whose file is a folder, or -1
    QTest::addColumn<QList<int>>("nullFrames"); // indices whose frame(i) is null
    QTest::addColumn<int>("waitFor");           // frame 5 returns only once this frame was asked for, or -1
    QTest::addColumn<QString>("message");       // %1 is the frames folder
    QTest::addColumn<bool>("thrown");           // the null frames throw std::bad_alloc instead

    const QString drawFailed = "Could not draw frame 5 (frame_0005.png): not enough memory?";
    const QString saveFailed = "Failed saving %1/frame_0005.png (Is a directory)";
    QTest::newRow("unwritable, 1 thread") << 1 << 5 << QList<int>() << -1 << saveFailed << false;
    QTest::newRow("unwritable, 4 threads, later files written first")
        << 4 << 5 << QList<int>() << 9 << saveFailed << false;
    QTest::newRow("null frame, 1 thread") << 1 << -1 << QList<int>{5} << -1 << drawFailed << false;
    QTest::newRow("null frame, 4 threads, later files written first")
        << 4 << -1 << QList<int>{5} << 9 << drawFailed << false;
    QTest::newRow("null frames 5 and 7, 7 fails first")
        << 4 << -1 << QList<int>{5, 7} << 7 << drawFailed << false;
    QTest::newRow("unwritable 5 and null 7, 7 fails first")
        << 4 << 5 << QList<int>{7} << 7 << saveFailed << false;
    // An allocation that throws inside the frame function must not end the process.
    const QString thrownFailed = "Could not draw frame 5 (frame_0005.png): not enough memory";
    QTest::newRow("frame 5 throws, 1 thread") << 1 << -1 << QList<int>{5} << -1 << thrownFailed << true;
    QTest::newRow("frame 5 throws, 4 threads, later files written first")
        << 4 << -1 << QList<int>{5} << 9 << thrownFailed << true;
}

// Whatever order the workers meet the failures in, the folder ends as the sequential loop leaves
// it (frames 0-4 only) and the message is that of frame 5.
void TestFrameSequence::pipelineStopsAtFirstFailure()
{
    QFETCH(int, threads);
    QFETCH(int, unwritable);
    QFETCH(QList<int>, nullFrames);
    QFETCH(int, waitFor);
    QFETCH(QString, message);
    QFETCH(bool, thrown);

    Sandbox sandbox;
    const QString dir = sandbox.filePath("frames");
    QStringList expected = frameNames(5);
    if (unwritable >= 0) {
        QVERIFY(QDir().mkpath(dir + "/" + ::frameFileName(unwritable)));
        expected << ::frameFileName(unwritable);
    }

    Gate gate;
    std::atomic<bool> gateOpened{false};
    const FrameFunction frame = [&](int i) {
        gate.arrive(i);
        if (i == 5 && waitFor >= 0)
            gateOpened = gate.waitFor(waitFor);
        if (nullFrames.contains(i) && thrown)
            throw std::bad_alloc();
        return nullFrames.contains(i) ? QImage() : testFrame(i);
    };

    QString error;
    FramePipelineOptions options;
    options.threads = threads;
    QVERIFY(!renderFrameSequence(20, frame, dir, &error, options));
    QCOMPARE(error, message.contains("%1") ? message.arg(dir) : message);
    QCOMPARE(entries(dir), expected);
    // The forced order really happened: later frames were drawn (and, with no other failure, also
    // written) before frame 5 failed, and still left no file behind.
    if (waitFor >= 0)
        QVERIFY(gateOpened);
}

void TestFrameSequence::pipelineWritesTheSequentialBytes()
{
    Sandbox sandbox;
    const int count = 40;
    FrameList frames;
    for (int i = 0; i < count; ++i)
        frames << testFrame(i, 48);

    const QString sequential = sandbox.filePath("sequential");
    QVERIFY(QDir().mkpath(sequential));
    for (int i = 0; i < count; ++i)
        QVERIFY(frames[i].save(sequential + "/" + ::frameFileName(i), "PNG", -1));

    const QString pipelined = sandbox.filePath("pipeline");
    FramePipelineOptions options;
    options.threads = 4;
    QVERIFY(renderFrameSequence(count, [](int i) { return testFrame(i, 48); }, pipelined, nullptr,
                                options));
    const QString listed = sandbox.filePath("list");
    QVERIFY(saveFrameSequence(frames, listed, nullptr));

    QCOMPARE(entries(pipelined), frameNames(count));
    QCOMPARE(entries(listed), frameNames(count));
    for (int i = 0; i < count; ++i) {
        const QString name = ::frameFileName(i);
        QFile reference(sequential + "/" + name);
        QFile fromPipeline(pipelined + "/" + name);
        QFile fromList(listed + "/" + name);
        QVERIFY(reference.open(QIODevice::ReadOnly));
        QVERIFY(fromPipeline.open(QIODevice::ReadOnly));
        QVERIFY(fromList.open(QIODevice::ReadOnly));
        const QByteArray bytes = reference.readAll();
        QVERIFY(!bytes.isEmpty());
        QVERIFY2(fromPipeline.readAll() == bytes, qPrintable(name));
        QVERIFY2(fromList.readAll() == bytes, qPrintable(name));
    }
}

void TestFrameSequence::pipelineKeepsOneFramePerWorker_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("1 thread") << 1;
    QTest::newRow("4 threads") << 4;
    QTest::newRow("one per core") << 0;
}

void TestFrameSequence::pipelineKeepsOneFramePerWorker()
{
    QFETCH(int, threads);
    const int bound = threads > 0 ? threads : QThread::idealThreadCount();
    Sandbox sandbox;
    const QString dir = sandbox.filePath("frames");
    LiveFrames frames;

    FramePipelineOptions options;
    options.threads = threads;
    QVERIFY(renderFrameSequence(200, [&](int) { return frames.make(16); }, dir, nullptr, options));
    QCOMPARE(frames.made.load(), 200);
    QCOMPARE(frames.live.load(), 0);
    QVERIFY2(frames.peak.load() <= bound,
             qPrintable(QString("%1 frames alive at once with %2 workers").arg(frames.peak).arg(bound)));
    QCOMPARE(entries(dir), frameNames(200));
}

void TestFrameSequence::pipelineUsesTheThreadsItGets_data()
{
    QTest::addColumn<int>("granted"); // extra threads the system lets the pipeline start
    QTest::newRow("no thread at all") << 0;
    QTest::newRow("one of seven") << 1;
    QTest::newRow("three of seven") << 3;
}

// Asked for 8 workers but refused threads after `granted`, the pipeline draws with the calling
// thread and the threads it got, and writes the sequential files.
void TestFrameSequence::pipelineUsesTheThreadsItGets()
{
    QFETCH(int, granted);
    Sandbox sandbox;
    const int count = 30;
    const QString sequential = sandbox.filePath("sequential");
    QVERIFY(QDir().mkpath(sequential));
    for (int i = 0; i < count; ++i)
        QVERIFY(testFrame(i, 32).save(sequential + "/" + ::frameFileName(i), "PNG", -1));

    ThreadRecorder recorder;
    const FrameFunction frame = recorder.frames();
    const std::set<Qt::HANDLE>& drawers = recorder.threads;
    int asked = 0;
    FramePipelineOptions options;
    options.threads = 8;
    options.mayStartThread = [&](int started) {
        ++asked;
        return started < granted;
    };

    const QString dir = sandbox.filePath("frames");
    QString error;
    QVERIFY2(renderFrameSequence(count, frame, dir, &error, options), qPrintable(error));
    QCOMPARE(asked, granted + 1); // it stops asking at the first refusal
    QVERIFY2(int(drawers.size()) <= granted + 1, qPrintable(QString::number(drawers.size())));
    if (granted == 0)
        QVERIFY(drawers == std::set<Qt::HANDLE>{QThread::currentThreadId()});
    QCOMPARE(entries(dir), frameNames(count));
    for (int i = 0; i < count; ++i) {
        QFile a(sequential + "/" + ::frameFileName(i));
        QFile b(dir + "/" + ::frameFileName(i));
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QVERIFY2(a.readAll() == b.readAll(), qPrintable(::frameFileName(i)));
    }
}

// The real limit: this binary runs childRunUnderAProcessLimit as a child whose user may have only
// `limit` threads (prlimit --nproc). As root the child runs as an otherwise idle user id
// (root itself ignores the limit) and gets one extra thread; as any other user the limit is 1, so
// every thread start is refused. std::thread throws then, which used to end the process.
void TestFrameSequence::pipelineUnderAProcessLimit()
{
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (prlimit.isEmpty() || (::geteuid() == 0 && setpriv.isEmpty()))
        QSKIP("needs prlimit (and setpriv when run as root)");
    Sandbox sandbox;
    const QString dir = sandbox.filePath("frames");
    QVERIFY(QDir().mkpath(dir));
    int limit = 1;
    QStringList command;
    if (::geteuid() == 0)
        limit = 2;
    command << prlimit << QString("--nproc=%1").arg(limit);
    if (::geteuid() == 0) {
        // The child's own user must be able to write the frames.
        QVERIFY(QFile::setPermissions(sandbox.path(), QFileDevice::Permissions(0x7777)));
        QVERIFY(QFile::setPermissions(dir, QFileDevice::Permissions(0x7777)));
        // A user id of its own that no other process has: the limit counts every process of the
        // user, and other tests run children as "nobody" at the same time. The limit is set while
        // still root and kept across the change of user.
        const QString user = QString::number(testutils::userIdOfItsOwn());
        command << setpriv << "--reuid=" + user << "--regid=" + user << "--clear-groups";
    }
    command << QCoreApplication::applicationFilePath() << "childRunUnderAProcessLimit";

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ROTOLOOP_CHILD_FRAMES", dir);
    env.insert("XDG_CONFIG_HOME", dir);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.start(command.takeFirst(), command);
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("PASS   : TestFrameSequence::childRunUnderAProcessLimit()"), output.constData());

    const QRegularExpression drawn("drawn by (\\d+) threads");
    const QRegularExpressionMatch match = drawn.match(QString::fromLocal8Bit(output));
    QVERIFY2(match.hasMatch(), output.constData());
    QVERIFY(match.captured(1).toInt() >= 1 && match.captured(1).toInt() <= limit);
    QCOMPARE(entries(dir), frameNames(24));
    for (int i = 0; i < 24; ++i) {
        QFile file(dir + "/" + ::frameFileName(i));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QImage expected = testFrame(i, 32);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(expected.save(&buffer, "PNG", -1));
        QVERIFY2(file.readAll() == bytes, qPrintable(::frameFileName(i)));
    }
}

// Runs only as the child of pipelineUnderAProcessLimit.
void TestFrameSequence::childRunUnderAProcessLimit()
{
    const QString dir = qEnvironmentVariable("ROTOLOOP_CHILD_FRAMES");
    if (dir.isEmpty())
        QSKIP("run by pipelineUnderAProcessLimit under a process limit");
    ThreadRecorder recorder;
    const FrameFunction frame = recorder.frames();
    const std::set<Qt::HANDLE>& drawers = recorder.threads;
    FramePipelineOptions options;
    options.threads = 8;
    QString error;
    QVERIFY2(renderFrameSequence(24, frame, dir, &error, options), qPrintable(error));
    qInfo("drawn by %d threads", int(drawers.size()));
}

ROTOLOOP_TEST_MAIN(TestFrameSequence)
#include "tst_framesequence.moc"
