#include "ui/sizeestimate.h"

#include <QFileInfo>
#include <QLabel>
#include <QMetaObject>

#include "output/estimate.h"
#include "render/sourcepicture.h"
#include "output/sizelimit.h"

SizeEstimate::SizeEstimate(QLabel* label, RequestSource readRequest, Condition busy,
                           QObject* parent)
    : QObject(parent), m_label(label), m_readRequest(std::move(readRequest)), m_busy(std::move(busy))
{
    // One estimate at a time; the encoder inside it uses a few workers of its own.
    m_pool.setMaxThreadCount(1);
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &SizeEstimate::restart);
}

SizeEstimate::~SizeEstimate()
{
    stopWork();
    m_pool.waitForDone();
}

void SizeEstimate::formChanged()
{
    m_settle.start();
}

void SizeEstimate::runStarted()
{
    if (m_cancel || m_settle.isActive()) {
        stopWork();
        m_settle.stop();
        m_stale = true;
    }
}

void SizeEstimate::runEnded()
{
    // The estimate on show still holds unless a value changed during the run.
    if (m_stale)
        m_settle.start();
}

QString SizeEstimate::describe(int frames, int frameSize, qint64 bytes)
{
    const QString count = frames == 1 ? tr("1 frame") : tr("%1 frames").arg(frames);
    QString text = tr("%1 \u00b7 %2 \u00d7 %3").arg(count).arg(frameSize).arg(frameSize);
    if (bytes >= 0)
        text = tr("%1 \u00b7 about %2").arg(text, formatByteSize(bytes));
    return text;
}

void SizeEstimate::stopWork()
{
    ++m_generation;
    if (m_cancel)
        m_cancel->store(true);
    m_cancel.reset();
    m_pool.clear();
}

void SizeEstimate::restart()
{
    if (!m_label)
        return;
    if (m_busy && m_busy()) {
        m_stale = true; // runEnded reads the values again
        return;
    }
    m_stale = false;
    stopWork();
    GenerateRequest request = m_readRequest();
    // The estimate draws its sample frames from a copy of the pictures no bigger than they need.
    request.pictureBound = sourceBoundForFrames(request.frameSize());
    if (request.branch() == GenerateRequest::Branch::None || request.frontPath.isEmpty()
        || !QFileInfo(request.frontPath).isFile()) {
        m_label->clear();
        emit estimated(-1);
        return;
    }

    const quint64 generation = m_generation;
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> cancel = m_cancel;
    m_pool.start([this, request, generation, cancel] {
        Animation animation;
        // A failed back-face simulation is reported by the run itself; the estimate goes on
        // without that back face, as the run would.
        if (!prepareRequestedAnimation(request, {}, &animation, nullptr, cancel.get())
            || animation.frameCount < 1) {
            if (cancel->load())
                return;
            QMetaObject::invokeMethod(
                this, [this, generation] { finished(generation, 0, 0, -1, QString()); },
                Qt::QueuedConnection);
            return;
        }
        const int frames = animation.frameCount;
        const int frameSize = animation.frameSize;
        QMetaObject::invokeMethod(
            this, [this, generation, frames, frameSize] { framesKnown(generation, frames, frameSize); },
            Qt::QueuedConnection);
        qint64 bytes = -1;
        QString note;
        const qint64 limit = request.output.maxBytes;
        if (limit > 0) {
            // With a limit the run writes at the highest quality that fits: that is the file
            // to show, and the quality it will have.
            QualityFit fit;
            if (fitQualityToLimit(animation, request.output, limit, &fit, nullptr, cancel.get())) {
                bytes = fit.bytes;
                if (fit.quality < 0)
                    note = tr(", over the %1 limit").arg(formatByteSize(limit));
                else if (!request.output.usesImageMagick())
                    note = tr(" at quality %1").arg(fit.quality);
            }
        } else if (!estimateFileSize(animation, request.output, &bytes, nullptr, cancel.get())) {
            bytes = -1;
        }
        if (cancel->load())
            return;
        QMetaObject::invokeMethod(
            this,
            [this, generation, frames, frameSize, bytes, note] {
                finished(generation, frames, frameSize, bytes, note);
            },
            Qt::QueuedConnection);
    });
}

void SizeEstimate::framesKnown(quint64 generation, int frames, int frameSize)
{
    if (generation != m_generation || !m_label)
        return;
    m_label->setText(tr("%1 \u00b7 estimating size\u2026").arg(describe(frames, frameSize)));
}

void SizeEstimate::finished(quint64 generation, int frames, int frameSize, qint64 bytes,
                            const QString& note)
{
    if (generation != m_generation || !m_label)
        return;
    m_cancel.reset(); // nothing under way any more
    if (frames < 1)
        m_label->clear();
    else
        m_label->setText(describe(frames, frameSize, bytes) + (bytes >= 0 ? note : QString()));
    emit estimated(frames < 1 ? -1 : bytes);
}
