#include "render/globe.h"

#include <QColor>
#include <QFileInfo>
#include <QPainter>
#include <QString>

#include "base/errortext.h"
#include "base/imagethreads.h"
#include "base/runcontrol.h"
#include "output/writeanimation.h"
#include "output/timeline.h"
#include "render/imageprep.h"
#include "render/picturereader.h"
#include "render/sourcepicture.h"

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kZoomTolerance = 0.1;
constexpr double kShadingFloor = 0.75;
constexpr int kMinimumFrameSize = 64;
constexpr int kDefaultFrameSize = 512;

const QString kNoMemoryForFront = QStringLiteral("Not enough memory to prepare the front picture.");
const QString kNoMemoryForBack = QStringLiteral("Not enough memory to prepare the back picture.");
const QString kTooLargeTogether =
    QStringLiteral("The front and back pictures are too large together: more than %1 MB decoded.")
        .arg(kMaxPictureMegabytes);

// Nearest whole number, halves away from zero (as std::lround, without the library call on the
// per-pixel path). For 0 <= value < 2^31 the truncation is the floor and value - floor is exact,
// so comparing it with 0.5 decides the half exactly.
int roundHalfAway(double value)
{
    if (!(value >= 0.0 && value < 2147483647.0))
        return int(std::lround(value));
    const int whole = int(value);
    return whole + (value - whole >= 0.5 ? 1 : 0);
}

// A texture read as straight ARGB32 straight from its scan lines. Textures of other formats are
// converted once; whether the original had an alpha channel is kept, because only then do fully
// transparent texels count as "nothing there".
class GlobeTexture
{
public:
    explicit GlobeTexture(const QImage& image)
        : m_image(image.isNull() || image.format() == QImage::Format_ARGB32
                      ? image
                      : image.convertToFormat(QImage::Format_ARGB32)),
          m_hasAlpha(image.hasAlphaChannel())
    {
        if (!m_image.isNull()) {
            m_bits = m_image.constBits();
            m_bytesPerLine = m_image.bytesPerLine();
        }
    }

    bool isNull() const { return m_bits == nullptr; }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    bool hasAlpha() const { return m_hasAlpha; }
    const QRgb& texel(int x, int y) const
    {
        return reinterpret_cast<const QRgb*>(m_bits + y * m_bytesPerLine)[x];
    }

private:
    QImage m_image;
    bool m_hasAlpha = false;
    const uchar* m_bits = nullptr;
    qsizetype m_bytesPerLine = 0;
};

// Limits a texture coordinate to [0, last]; also catches NaN, so no input can read outside the
// texture.
double clampCoordinate(double value, int last)
{
    if (!(value >= 0.0))
        return 0.0;
    return value > last ? double(last) : value;
}

// Straight-alpha source-over of `colour` on `miss`: out alpha = a + m_a (1 - a), each colour
// component = (c a + m m_a (1 - a)) / out alpha (alphas as fractions of 255). An opaque colour or
// a fully transparent miss colour leaves the colour as it is.
QRgb overMissColour(QRgb colour, QRgb miss)
{
    const int alpha = qAlpha(colour);
    if (alpha == 255 || qAlpha(miss) == 0)
        return colour;
    const double top = alpha / 255.0;
    const double under = qAlpha(miss) / 255.0 * (1.0 - top);
    const double total = top + under;
    const auto mix = [&](int c, int m) { return roundHalfAway((c * top + m * under) / total); };
    return qRgba(mix(qRed(colour), qRed(miss)), mix(qGreen(colour), qGreen(miss)),
                 mix(qBlue(colour), qBlue(miss)), roundHalfAway(total * 255.0));
}

/*
 * Texture lookup. Each texture is an equirectangular map: its columns run over longitude from -pi
 * (left edge) through 0 (centre column) to +pi (right edge), its rows over latitude from -pi/2
 * (top row) to +pi/2 (bottom row), so u = (longitude + pi) / 2pi * (W - 1) and
 * v = (latitude + pi/2) / pi * (H - 1).
 * The near half of the sphere (longitude within [-pi/2, pi/2], both ends included) shows the front
 * texture. The far half shows the back texture when there is one, with its longitude moved by -pi
 * (and by +2pi when that falls below -pi), so the back picture's centre lies opposite the front's;
 * without a back texture the front simply continues around.
 * The colour is the bilinear blend of the four texels around (u, v), each channel weighted by
 * (1 - fx)(1 - fy), fx(1 - fy), (1 - fx)fy and fx fy and rounded; when all four are fully
 * transparent (in a texture with alpha) the miss colour shows instead. A partly transparent
 * blend is shown over the miss colour, so an opaque background stays opaque at the soft edges of
 * a picture (a transparent miss colour leaves the blend as it is).
 */
QRgb sampleTextures(const GlobeTexture& front, const GlobeTexture& back, QRgb miss,
                    double longitude, double latitude)
{
    const GlobeTexture* texture = &front;
    if (!(longitude >= -kHalfPi && longitude <= kHalfPi) && !back.isNull()) {
        texture = &back;
        longitude -= kPi;
        if (longitude < -kPi)
            longitude += kTwoPi;
    }
    if (texture->isNull())
        return miss;

    const int lastX = texture->width() - 1;
    const int lastY = texture->height() - 1;
    const double u = clampCoordinate((longitude + kPi) / kTwoPi * lastX, lastX);
    const double v = clampCoordinate((latitude + kHalfPi) / kPi * lastY, lastY);
    // u and v are not negative here, so truncation is the floor.
    const int x0 = int(u);
    const int y0 = int(v);
    const int x1 = qMin(x0 + 1, lastX);
    const int y1 = qMin(y0 + 1, lastY);

    const QRgb p00 = texture->texel(x0, y0);
    const QRgb p10 = texture->texel(x1, y0);
    const QRgb p01 = texture->texel(x0, y1);
    const QRgb p11 = texture->texel(x1, y1);
    if (texture->hasAlpha() && qAlpha(p00) == 0 && qAlpha(p10) == 0 && qAlpha(p01) == 0
        && qAlpha(p11) == 0)
        return miss;

    const double fx = u - x0;
    const double fy = v - y0;
    const double w00 = (1.0 - fx) * (1.0 - fy);
    const double w10 = fx * (1.0 - fy);
    const double w01 = (1.0 - fx) * fy;
    const double w11 = fx * fy;
    const auto blend = [&](int shift) {
        return uint(roundHalfAway(((p00 >> shift) & 0xff) * w00 + ((p10 >> shift) & 0xff) * w10
                                  + ((p01 >> shift) & 0xff) * w01 + ((p11 >> shift) & 0xff) * w11));
    };
    return overMissColour((blend(24) << 24) | (blend(16) << 16) | (blend(8) << 8) | blend(0), miss);
}

// sampleTextures for a whole row of one latitude: what depends on the latitude alone (the two
// texel rows and the vertical weight of each texture) is worked out once per row, the rest is the
// same arithmetic in the same order, so a pixel gets the same bits as from sampleTextures.
class RowSampler
{
public:
    RowSampler(const GlobeTexture& front, const GlobeTexture& back, QRgb miss, double latitude)
        : m_front(front, latitude), m_back(back, latitude), m_hasBack(!back.isNull()), m_miss(miss)
    {
    }

    QRgb sample(double longitude) const
    {
        const Rows* rows = &m_front;
        if (!(longitude >= -kHalfPi && longitude <= kHalfPi) && m_hasBack) {
            rows = &m_back;
            longitude -= kPi;
            if (longitude < -kPi)
                longitude += kTwoPi;
        }
        if (!rows->top)
            return m_miss;
        const int lastX = rows->lastX;
        const double u = clampCoordinate((longitude + kPi) / kTwoPi * lastX, lastX);
        const int x0 = int(u);
        const int x1 = qMin(x0 + 1, lastX);
        const QRgb p00 = rows->top[x0];
        const QRgb p10 = rows->top[x1];
        const QRgb p01 = rows->bottom[x0];
        const QRgb p11 = rows->bottom[x1];
        if (rows->hasAlpha && qAlpha(p00) == 0 && qAlpha(p10) == 0 && qAlpha(p01) == 0
            && qAlpha(p11) == 0)
            return m_miss;
        const double fx = u - x0;
        const double fy = rows->fy;
        const double w00 = (1.0 - fx) * (1.0 - fy);
        const double w10 = fx * (1.0 - fy);
        const double w01 = (1.0 - fx) * fy;
        const double w11 = fx * fy;
        const auto blend = [&](int shift) {
            return uint(roundHalfAway(((p00 >> shift) & 0xff) * w00 + ((p10 >> shift) & 0xff) * w10
                                      + ((p01 >> shift) & 0xff) * w01
                                      + ((p11 >> shift) & 0xff) * w11));
        };
        return overMissColour((blend(24) << 24) | (blend(16) << 16) | (blend(8) << 8) | blend(0),
                              m_miss);
    }

private:
    struct Rows
    {
        Rows(const GlobeTexture& texture, double latitude)
        {
            if (texture.isNull())
                return;
            lastX = texture.width() - 1;
            const int lastY = texture.height() - 1;
            const double v = clampCoordinate((latitude + kHalfPi) / kPi * lastY, lastY);
            const int y0 = int(v);
            const int y1 = qMin(y0 + 1, lastY);
            top = &texture.texel(0, y0);
            bottom = &texture.texel(0, y1);
            fy = v - y0;
            hasAlpha = texture.hasAlpha();
        }
        const QRgb* top = nullptr;
        const QRgb* bottom = nullptr;
        int lastX = 0;
        double fy = 0.0;
        bool hasAlpha = false;
    };

    Rows m_front;
    Rows m_back;
    bool m_hasBack;
    QRgb m_miss;
};

} // namespace

GlobeTurn globeTurn(double angleDegrees, GlobeAxis axis)
{
    const double a = angleDegrees * kDegreesToRadians;
    GlobeTurn turn;
    turn.axis = axis;
    turn.sinAngle = std::sin(a);
    turn.cosAngle = std::cos(a);
    turn.sinHalf = std::sin(a / 2.0);
    turn.cosHalf = std::cos(a / 2.0);
    return turn;
}

/*
 * The sphere mapping. The sphere is seen head-on and fills the disc of radius c around (c, c),
 * c = S / 2, sampled at whole pixel indices. Pixel (x, y) with dx = x - c, dy = y - c lies on the
 * sphere when dx^2 + dy^2 <= c^2; it shows the unit-sphere point
 * (nx, ny, nz) = (dx, dy, sqrt(c^2 - dx^2 - dy^2)) / c, x to the right, y down, z toward the viewer.
 * That point is turned back by the frame's angle a into the picture's frame of reference:
 *   horizontal:  X = nx cos a - nz sin a,  Y = ny,                  Z = nx sin a + nz cos a
 *   vertical:    X = nx,                   Y = ny cos a - nz sin a, Z = ny sin a + nz cos a
 *   both:        Z1 = nx sin a + nz cos a, X = nx cos a - nz sin a,
 *                Y = ny cos(a/2) - Z1 sin(a/2),  Z = ny sin(a/2) + Z1 cos(a/2)
 *   other axes:  (X, Y, Z) = (nx, ny, nz), the sphere does not turn.
 * Its latitude is asin(Y) and its longitude atan2(X, Z), so longitude 0 faces the viewer at
 * angle 0.
 */
bool globeViewPoint(int x, int y, double centre, GlobePoint* point)
{
    const double dx = x - centre;
    const double dy = y - centre;
    if (dx * dx + dy * dy > centre * centre)
        return false;
    const double dz = std::sqrt(centre * centre - dx * dx - dy * dy);
    point->x = dx / centre;
    point->y = dy / centre;
    point->z = dz / centre;
    return true;
}

GlobePoint turnGlobePoint(const GlobeTurn& turn, const GlobePoint& view)
{
    const double s = turn.sinAngle;
    const double c = turn.cosAngle;
    GlobePoint turned;
    switch (turn.axis) {
    case GlobeHorizontal:
        turned.x = view.x * c - view.z * s;
        turned.y = view.y;
        turned.z = view.x * s + view.z * c;
        break;
    case GlobeVertical:
        turned.x = view.x;
        turned.y = view.y * c - view.z * s;
        turned.z = view.y * s + view.z * c;
        break;
    case GlobeBoth: {
        const double z1 = view.x * s + view.z * c;
        turned.x = view.x * c - view.z * s;
        turned.y = view.y * turn.cosHalf - z1 * turn.sinHalf;
        turned.z = view.y * turn.sinHalf + z1 * turn.cosHalf;
        break;
    }
    default:
        turned = view;
        break;
    }
    return turned;
}

void globeLongitudeLatitude(const GlobePoint& point, double* longitude, double* latitude)
{
    // A turned point can miss the unit sphere by a rounding step; asin would give NaN there.
    *latitude = std::asin(qBound(-1.0, point.y, 1.0));
    *longitude = std::atan2(point.x, point.z);
}

/*
 * Shading: k = |Z| in the picture's frame of reference, limited to [0.75, 1]; that is
 * |cos(latitude) cos(longitude)|, so the picture is brightest at its centre and at the centre of
 * its far side and darkens to 0.75 toward the meridians at +-pi/2 and the poles. Red, green and
 * blue are multiplied by k and rounded; alpha is kept.
 */
QRgb shadeGlobeColour(QRgb colour, double z)
{
    const double k = qBound(kShadingFloor, std::abs(z), 1.0);
    return qRgba(roundHalfAway(qRed(colour) * k), roundHalfAway(qGreen(colour) * k),
                 roundHalfAway(qBlue(colour) * k), qAlpha(colour));
}

QImage zoomTexture(const QImage& texture, const QColor& fill, double zoom)
{
    if (texture.isNull() || std::abs(zoom - 100.0) < kZoomTolerance)
        return texture;

    const double z = zoom > 0.0 ? zoom : 1.0;
    const int w = texture.width();
    const int h = texture.height();

    if (z > 100.0) {
        // Keep the middle part; spread over the same sphere it shows larger.
        const double keptShare = 100.0 / z;
        const int keptW = qMax(1, roundHalfAway(keptShare * w));
        const int keptH = qMax(1, roundHalfAway(keptShare * h));
        return texture.copy((w - keptW) / 2, (h - keptH) / 2, keptW, keptH);
    }

    QImage zoomed(w, h, QImage::Format_ARGB32);
    if (zoomed.isNull())
        return zoomed;
    zoomed.fill(fill);
    const double f = z / 100.0;
    const QImage scaled = texture.scaled(qMax(1, roundHalfAway(f * w)), qMax(1, roundHalfAway(f * h)),
                                         Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull())
        return scaled;
    QPainter painter(&zoomed);
    painter.drawImage((w - scaled.width()) / 2, (h - scaled.height()) / 2, scaled);
    painter.end();
    return zoomed;
}

int globeFrameSize(int size)
{
    return size >= kMinimumFrameSize ? size : kDefaultFrameSize;
}

double globeLoopTurns(double turns, GlobeAxis axis)
{
    if (axis == GlobeBoth)
        return 2.0 * wholeCycles(turns / 2.0);
    return wholeCycles(turns);
}

QRgb sampleGlobeTexture(const QImage& front, const QImage& back, const QColor& miss,
                        double longitude, double latitude)
{
    return sampleTextures(GlobeTexture(front), GlobeTexture(back), miss.rgba(), longitude, latitude);
}

GlobeTable::GlobeTable(int size, GlobeAxis axis) : m_size(qMax(size, 0)), m_axis(axis)
{
    if (axis != GlobeHorizontal || m_size == 0)
        return;
    const double centre = m_size * 0.5;
    const double centreSquared = centre * centre;
    m_rowFirst.assign(size_t(m_size), 0);
    m_rowCount.assign(size_t(m_size), 0);
    m_rowOffset.assign(size_t(m_size), 0);
    m_rowLatitude.assign(size_t(m_size), 0.0);
    // The disc covers pi/4 of the square; a little more keeps the vector from growing.
    m_longitudes.reserve(size_t(double(m_size) * m_size * 0.8) + size_t(m_size));
    // The same expressions as globeViewPoint and globeLongitudeLatitude, so at angle 0 the table
    // holds exactly their longitudes and latitudes. The pixels of a row that lie on the disc are
    // one run of columns, because dx^2 grows both ways from the centre.
    for (int y = 0; y < m_size; ++y) {
        const double dy = y - centre;
        const double dySquared = dy * dy;
        const double ny = dy / centre;
        m_rowLatitude[size_t(y)] = std::asin(qBound(-1.0, ny, 1.0));
        m_rowOffset[size_t(y)] = m_longitudes.size();
        int first = -1;
        for (int x = 0; x < m_size; ++x) {
            const double dx = x - centre;
            if (dx * dx + dySquared > centreSquared) {
                if (first >= 0)
                    break;
                continue;
            }
            if (first < 0)
                first = x;
            const double nx = dx / centre;
            const double nz = std::sqrt(centreSquared - dx * dx - dySquared) / centre;
            // The pole itself has no longitude; the turned point's atan2 picks one by the signs
            // of its zeros, so it is left to the per-point functions (NaN marks it).
            m_longitudes.push_back(nx == 0.0 && nz == 0.0 ? std::numeric_limits<double>::quiet_NaN()
                                                          : std::atan2(nx, nz));
        }
        m_rowFirst[size_t(y)] = qMax(first, 0);
        m_rowCount[size_t(y)] = int(m_longitudes.size() - m_rowOffset[size_t(y)]);
    }
}

QImage renderGlobeFrame(const QImage& front, const QImage& back, int size, const QColor& frameFill,
                        double angleDegrees, const QColor& miss, bool shading, GlobeAxis axis)
{
    return renderGlobeFrame(GlobeTable(size, axis), front, back, frameFill, angleDegrees, miss,
                            shading);
}

QImage renderGlobeFrame(const GlobeTable& table, const QImage& front, const QImage& back,
                        const QColor& frameFill, double angleDegrees, const QColor& miss,
                        bool shading)
{
    const int size = table.size();
    const GlobeAxis axis = table.axis();
    QImage frame(size, size, QImage::Format_ARGB32_Premultiplied);
    if (frame.isNull())
        return frame;
    frame.fill(frameFill);
    if (front.isNull())
        return frame;

    const GlobeTexture frontTexture(front);
    const GlobeTexture backTexture(back);
    const QRgb missColour = miss.rgba();
    const GlobeTurn turn = globeTurn(angleDegrees, axis);
    const double centre = size * 0.5;
    const double centreSquared = centre * centre;

    if (table.shiftsLongitude()) {
        // Turning about the screen's vertical axis by a subtracts a from every longitude; the
        // shift is taken within one turn so that one wrap brings each longitude back to [-pi, pi).
        double shift = std::fmod(angleDegrees * kDegreesToRadians, kTwoPi);
        if (shift < 0.0)
            shift += kTwoPi;
        for (int y = 0; y < size; ++y) {
            const int count = table.rowCount(y);
            if (count == 0)
                continue;
            const int first = table.rowFirst(y);
            const double* longitudes = table.longitudes(y);
            const double latitude = table.rowLatitude(y);
            const double dy = y - centre;
            const double dySquared = dy * dy;
            QRgb* line = reinterpret_cast<QRgb*>(frame.scanLine(y)) + first;
            const RowSampler row(frontTexture, backTexture, missColour, latitude);
            for (int i = 0; i < count; ++i) {
                // Z of the turned point, as turnGlobePoint works it out.
                const double dx = first + i - centre;
                const double nx = dx / centre;
                const double nz = std::sqrt(centreSquared - dx * dx - dySquared) / centre;
                double longitude = longitudes[i] - shift;
                if (longitude < -kPi)
                    longitude += kTwoPi;
                else if (std::isnan(longitude))
                    longitude = std::atan2(nx * turn.cosAngle - nz * turn.sinAngle,
                                           nx * turn.sinAngle + nz * turn.cosAngle);
                QRgb colour = row.sample(longitude);
                if (shading)
                    colour = shadeGlobeColour(colour, nx * turn.sinAngle + nz * turn.cosAngle);
                // The frame is premultiplied; the sampled colour is straight.
                line[i] = qPremultiply(colour);
            }
        }
        return frame;
    }

    // The loop does what globeViewPoint, turnGlobePoint and globeLongitudeLatitude do for each
    // pixel, with what depends on the row alone worked out once per row. Every expression is the
    // same one in the same order, so each pixel gets the same bits as from those functions.
    for (int y = 0; y < size; ++y) {
        auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
        const double dy = y - centre;
        const double dySquared = dy * dy;
        const double ny = dy / centre;
        for (int x = 0; x < size; ++x) {
            const double dx = x - centre;
            if (dx * dx + dySquared > centreSquared)
                continue;
            GlobePoint view;
            view.x = dx / centre;
            view.y = ny;
            view.z = std::sqrt(centreSquared - dx * dx - dySquared) / centre;
            const GlobePoint point = turnGlobePoint(turn, view);
            double longitude = 0.0;
            double latitude = 0.0;
            globeLongitudeLatitude(point, &longitude, &latitude);
            QRgb colour = sampleTextures(frontTexture, backTexture, missColour, longitude, latitude);
            if (shading)
                colour = shadeGlobeColour(colour, point.z);
            line[x] = qPremultiply(colour);
        }
    }
    return frame;
}

bool prepareGlobeAnimation(const QString& frontPath, const QString& backPath, int fps, int seconds,
                           double turns, double zoom, int size, GlobeAxis axis,
                           const QColor& background, Animation* animation, QString* error,
                           bool simulateBack, const BacksideFailureHandler& onBacksideFailed,
                           const std::atomic<bool>* cancelled, const MotionTiming& timing,
                           int pictureBound)
{
    const auto wasCancelled = [error] {
        return failWith(error, QString::fromLatin1(cancelledRunText()));
    };
    // Qt's image code below must never wait for a thread that cannot start.
    if (!secureImageThreads(error))
        return false;
    const int frameSize = globeFrameSize(size);
    const bool zoomed = std::abs(zoom - 100.0) > kZoomTolerance;
    const bool simulate = simulateBack && !backPath.isEmpty();
    // The simulated back texture depends on the file, the zoom and the fill around a zoomed-out
    // picture; taken before the picture is read, so a file rewritten meanwhile gets its own.
    QString faceKey =
        simulate ? backFaceKey(frontPath, QStringLiteral("globe %1 %2")
                                              .arg(zoomed ? zoom : 100.0, 0, 'g', 17)
                                              .arg(background.rgba(), 8, 16))
                 : QString();

    // Front and back together stay within what one run may decode.
    PictureBudget budget;
    QString reason;
    bool reduced = false;
    const QImage loadedFront =
        loadSourcePicture(frontPath, pictureBound, &budget, nullptr, &reason, &reduced, cancelled);
    if (isCancelled(cancelled))
        return wasCancelled();
    if (loadedFront.isNull())
        return failWith(error, QStringLiteral("Failed to load front texture image. %1").arg(reason));
    // A texture from a reduced copy is another texture; one from the whole picture serves a run,
    // the preview and the estimate alike.
    if (reduced && !faceKey.isEmpty())
        faceKey += QStringLiteral(" reduced to %1").arg(pictureBound);
    if (isCancelled(cancelled))
        return wasCancelled();
    // Every step below returns a null image when memory runs out; going on would draw blank frames.
    QImage front = loadedFront.convertToFormat(QImage::Format_ARGB32);
    if (front.isNull())
        return failWith(error, kNoMemoryForFront);

    QImage back;
    bool backZoomed = false;
    if (simulate) {
        back = keptBackFace(faceKey);
        backZoomed = !back.isNull();
        if (back.isNull()) {
            QString failure;
            back = simulateBackFaceWithin(loadedFront, budget, cancelled, &failure);
            if (isCancelled(cancelled))
                return wasCancelled();
            if (back.isNull() && onBacksideFailed)
                onBacksideFailed(failure);
        }
    } else if (!backPath.isEmpty() && QFileInfo::exists(backPath)) {
        PictureRefusal refusal = PictureRefusal::None;
        const QImage loaded = loadSourcePicture(backPath, pictureBound, &budget, &refusal,
                                                nullptr, nullptr, cancelled);
        if (refusal == PictureRefusal::OverBudget)
            return failWith(error, kTooLargeTogether);
        if (!loaded.isNull()) {
            back = loaded.convertToFormat(QImage::Format_ARGB32);
            if (back.isNull())
                return failWith(error, kNoMemoryForBack);
        }
    }
    if (isCancelled(cancelled))
        return wasCancelled();

    if (zoomed) {
        front = zoomTexture(front, background, zoom);
        if (front.isNull())
            return failWith(error, kNoMemoryForFront);
        if (!back.isNull() && !backZoomed) {
            back = zoomTexture(back, background, zoom);
            if (back.isNull())
                return failWith(error, kNoMemoryForBack);
        }
    }
    if (simulate && !back.isNull() && !backZoomed)
        keepBackFace(faceKey, back);
    if (isCancelled(cancelled))
        return wasCancelled();

    int frameCount = 0;
    if (!loopFrameCount(fps, seconds, &frameCount, error))
        return false;
    const double loopTurns = globeLoopTurns(turns, axis);
    // The angle is taken within one period of the motion (two turns when tumbling), so frame i and
    // frame i plus a whole loop get the same angle to the last bit, and precision does not fall off
    // over many turns.
    const double period = axis == GlobeBoth ? 720.0 : 360.0;
    if (!checkMotionTiming(timing, loopTurns * 360.0 / period, seconds, error))
        return false;

    animation->frameSize = frameSize;
    animation->fps = fps;
    const int count = timedPictureCount(timing, frameCount);
    const auto angle = [timing, count, loopTurns, period, seconds](int index) {
        return loopAngle(timing, index, count, loopTurns, period, seconds);
    };
    // One table for the whole run, shared by every worker that draws a frame.
    const auto table = std::make_shared<const GlobeTable>(frameSize, axis);
    applyMotionTiming(animation, timing, fps, frameCount,
                      [angle](int a, int b) { return angle(a) == angle(b); },
                      [front, back, table, background, angle](int index) {
                          return renderGlobeFrame(*table, front, back, Qt::transparent,
                                                  angle(index), background, true);
                      });
    animation->background = background;
    return true;
}

bool generateGlobeGif(const QString& frontPath, const QString& backPath, const QString& outputPath,
                      int fps, int seconds, double turns, double zoom, int size, GlobeAxis axis,
                      const QColor& background, QString* error, RunControl* control,
                      const OutputOptions& output, bool simulateBack,
                      const BacksideFailureHandler& onBacksideFailed, const MotionTiming& timing)
{
    if (frontPath.isEmpty())
        return failWith(error, QStringLiteral("No front image path provided."));
    if (!picturePathExists(frontPath))
        return failWith(error, QStringLiteral("Front image does not exist."));
    if (fps <= 0 || seconds <= 0)
        return failWith(error, QStringLiteral("FPS and duration must be > 0."));

    OutputOptions options = output;
    if (!locateEncoder(&options, QStringLiteral("gif_globe_XXXXXX"),
                       QStringLiteral("ImageMagick not found (install imagemagick)."), error))
        return false;

    Animation animation;
    if (!prepareGlobeAnimation(frontPath, backPath, frameRateFor(options.format, fps), seconds,
                               turns, zoom, size, axis, background, &animation, error, simulateBack, onBacksideFailed,
                               control ? control->cancelledFlag() : nullptr, timing))
        return false;

    return writeAnimation(animation, options, outputPath, error, control);
}
