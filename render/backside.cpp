#include "render/backside.h"

#include <QFileInfo>
#include <QIODevice>

#include "base/errortext.h"
#include "base/privatetemp.h"
#include "render/picturereader.h"

namespace {

// Each run writes a file of its own, so two runs at once never read each other's back face.
const char kSimulatedBackTemplate[] = "rotoloop_back_sim-XXXXXX.png";

// Washes one premultiplied channel out toward the grey level and darkens it.
inline int backsideChannel(int c, int grey)
{
    const int washed = int(0.85 * (c - grey) + grey);
    const int darkened = int(washed * 0.9);
    return darkened >= 255 ? 255 : darkened;
}

bool isSimulatedBacksideName(const QString& name)
{
    const QString prefix = QStringLiteral("rotoloop_back_sim-");
    const QString suffix = QStringLiteral(".png");
    return name.startsWith(prefix) && name.endsWith(suffix)
        && name.size() == prefix.size() + 6 + suffix.size();
}

} // namespace

/*
 * Back face colour, per pixel, on the premultiplied channels r, g, b (0..255):
 * the grey level is the Rec. 601 luma 0.299 r + 0.587 g + 0.114 b, computed in double and
 * truncated to an integer G. Each channel keeps 85 % of its distance from G
 * (0.85 (c - G) + G, truncated), is then darkened to 90 % (truncated again) and capped at 255.
 * Alpha is kept. No channel grows beyond 0.9 times the larger of itself and G, and G never
 * exceeds the largest channel, so a valid premultiplied pixel stays valid.
 */
QRgb simulateBacksidePixel(QRgb premultiplied)
{
    const int r = qRed(premultiplied);
    const int g = qGreen(premultiplied);
    const int b = qBlue(premultiplied);
    const double grey = 0.299 * r + 0.587 * g + 0.114 * b;
    const int G = int(grey);
    return qRgba(backsideChannel(r, G), backsideChannel(g, G), backsideChannel(b, G),
                 qAlpha(premultiplied));
}

QImage simulateBackside(const QImage& front, bool* ok, QString* message)
{
    if (ok)
        *ok = false;
    if (front.isNull()) {
        if (message)
            *message = QStringLiteral("Front image is empty.");
        return QImage();
    }

    QImage back = front.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!back.isNull())
        back = back.mirrored(true, false);
    if (back.isNull()) {
        if (message)
            *message = QStringLiteral("Not enough memory to simulate the back face.");
        return QImage();
    }
    for (int y = 0; y < back.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(back.scanLine(y));
        for (int x = 0; x < back.width(); ++x)
            row[x] = simulateBacksidePixel(row[x]);
    }

    if (ok)
        *ok = true;
    return back;
}

void removeSimulatedBackside(const QString& path)
{
    if (isSimulatedBacksideName(QFileInfo(path).fileName()))
        removePrivateTempFile(path);
}

QString resolveBacksideImage(const QString& frontPath, const QString& backPath, bool simulate,
                             QString* error)
{
    if (!simulate) {
        if (backPath.trimmed().isEmpty())
            return QString();
        if (QFileInfo::exists(backPath))
            return backPath;
        setError(error, QStringLiteral("Back image does not exist: %1").arg(backPath));
        return QString();
    }

    if (frontPath.trimmed().isEmpty() || !QFileInfo::exists(frontPath)) {
        setError(error, QStringLiteral("Front image not set or missing; cannot simulate backside."));
        return QString();
    }

    bool ok = false;
    QString message;
    const QImage back = simulateBackside(loadPicture(frontPath), &ok, &message);
    if (!ok || back.isNull()) {
        setError(error, message.isEmpty() ? QStringLiteral("Failed to generate backside.") : message);
        return QString();
    }

    QString attempted;
    const QString path = writePrivateTempFile(
        QLatin1String(kSimulatedBackTemplate),
        [&back](QIODevice* file) { return back.save(file, "PNG", -1); }, &attempted);
    if (path.isEmpty()) {
        setError(error, QStringLiteral("Could not save simulated backside to: %1").arg(attempted));
        return QString();
    }
    return path;
}

QString resolveBackFace(const QString& frontPath, const QString& backPath, bool simulate,
                        const BacksideFailureHandler& onFailed)
{
    QString error;
    const QString back = resolveBacksideImage(frontPath, backPath, simulate, &error);
    if (simulate && back.isEmpty() && !error.isEmpty() && onFailed)
        onFailed(error);
    return back;
}
