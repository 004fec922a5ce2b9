#pragma once

#include <QImage>
#include <QRgb>

#include <vector>

#include "render/animation.h"
#include "render/motiontiming.h"
#include "render/backside.h"

#include <atomic>

class QColor;
class RunControl;
class QString;

// The axis the globe turns about. The value comes straight from the window's combo box index, so
// the type must carry any int: the underlying type is fixed to int, which makes
// static_cast<GlobeAxis>(anyInt) well defined. Values other than the three named ones mean that
// the sphere does not turn.
enum GlobeAxis : int {
    GlobeHorizontal = 0, // about the screen's vertical axis: the front moves from left to right
    GlobeVertical = 1,   // about the screen's horizontal axis: the front moves from top to bottom
    GlobeBoth = 2        // the horizontal turn by the angle, then the vertical one by half of it
};

// A point on the unit sphere: x to the right, y downward, z toward the viewer.
struct GlobePoint
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// The turn of one frame: the axis with the sines and cosines of the angle and of half the angle,
// worked out once per frame.
struct GlobeTurn
{
    GlobeAxis axis = GlobeHorizontal;
    double sinAngle = 0.0;
    double cosAngle = 1.0;
    double sinHalf = 0.0;
    double cosHalf = 1.0;
};

GlobeTurn globeTurn(double angleDegrees, GlobeAxis axis);

// The point of the unit sphere seen in pixel (x, y) of a frame whose sphere is the disc of radius
// `centre` around (centre, centre); false (and `point` untouched) outside the disc.
bool globeViewPoint(int x, int y, double centre, GlobePoint* point);

// `view` turned back by the frame's turn into the picture's frame of reference.
GlobePoint turnGlobePoint(const GlobeTurn& turn, const GlobePoint& view);

// Longitude and latitude (radians) of a point in the picture's frame of reference.
void globeLongitudeLatitude(const GlobePoint& point, double* longitude, double* latitude);

// A straight-alpha colour darkened by the shading of a point whose z in the picture's frame of
// reference is `z`; alpha is kept.
QRgb shadeGlobeColour(QRgb colour, double z);

// Applies the image-size percentage to a texture: above 100 the middle part is cut out (shown
// larger on the sphere), up to 100 the picture is shrunk into the middle of a same-sized texture
// filled with `fill`. Within 0.1 of 100 (and for a null texture) the texture comes back as it is.
QImage zoomTexture(const QImage& texture, const QColor& fill, double zoom);

// What every frame of one size and axis shares, worked out once: for the turn about the screen's
// vertical axis, the longitude each sphere pixel shows at angle 0 and the latitude of each row (a
// turn there only shifts the longitude). The other axes have nothing to share: their frames are
// drawn point by point. Read-only once made, so any number of threads may draw from one table.
class GlobeTable
{
public:
    GlobeTable() = default;
    GlobeTable(int size, GlobeAxis axis);

    int size() const { return m_size; }
    GlobeAxis axis() const { return m_axis; }
    // True when frames are drawn from the table (the horizontal axis, a table that was made).
    bool shiftsLongitude() const { return !m_rowLatitude.empty(); }

    // Sphere pixels of row y: columns first .. first + count - 1; their longitudes at angle 0
    // start at longitudes(y).
    int rowFirst(int y) const { return m_rowFirst[size_t(y)]; }
    int rowCount(int y) const { return m_rowCount[size_t(y)]; }
    double rowLatitude(int y) const { return m_rowLatitude[size_t(y)]; }
    const double* longitudes(int y) const { return m_longitudes.data() + m_rowOffset[size_t(y)]; }

private:
    int m_size = 0;
    GlobeAxis m_axis = GlobeHorizontal;
    std::vector<int> m_rowFirst;
    std::vector<int> m_rowCount;
    std::vector<size_t> m_rowOffset;
    std::vector<double> m_rowLatitude;
    std::vector<double> m_longitudes;
};

// One size x size Format_ARGB32_Premultiplied frame of the globe turned by `angleDegrees`:
// `frameFill` outside the sphere, `miss` where the picture has nothing. `back` may be null.
// Made with a table of its own; an animation makes the table once and draws every frame from it.
QImage renderGlobeFrame(const QImage& front, const QImage& back, int size, const QColor& frameFill,
                        double angleDegrees, const QColor& miss, bool shading, GlobeAxis axis);

// The same frame drawn from `table` (its size and axis). About the horizontal axis the longitude
// of each pixel is the table's, shifted by the angle, instead of the per-point functions' atan2
// of the turned point: the two differ by a few units in the last place, which moves a sample by a
// rounding step in rare pixels (and, in fewer still, onto the other side of a texture edge).
QImage renderGlobeFrame(const GlobeTable& table, const QImage& front, const QImage& back,
                        const QColor& frameFill, double angleDegrees, const QColor& miss,
                        bool shading);

// The straight-alpha colour of the textures at a longitude and latitude (radians), sampled
// bilinearly and shown over `miss`; `miss` itself where there is no texture or only fully
// transparent texels.
QRgb sampleGlobeTexture(const QImage& front, const QImage& back, const QColor& miss,
                        double longitude, double latitude);

// The frame edge for a requested size: below 64 pixels the default 512 is used.
int globeFrameSize(int size);

// The turns the globe makes over one loop: the nearest whole number to `turns`, at least one
// (wholeCycles). On the tumbling axis the second turn runs at half the angle, so the sphere comes
// back to where it started only after an even number of turns: there the count is the nearest even
// one, at least two.
double globeLoopTurns(double turns, GlobeAxis axis);

// Loads and prepares the textures and describes the animation. Fails with "Failed to load front
// texture image." or "Total frames computed < 1."; an unusable back picture is passed over. With
// `simulateBack` (and a back path, which resolveBacksideImage then gives as the front picture)
// the back texture is simulated in memory from the front picture as read, and kept for the next
// preparation of the same file and values (keptBackFace); a simulation that fails is told to
// `onBacksideFailed` and the globe goes on without it. `cancelled` is looked at between the steps
// (and within the simulation): the cancelled run's text once it is set. A `pictureBound` above 0
// reads the pictures reduced to it (loadSourcePicture), as a preview or an estimate does.
bool prepareGlobeAnimation(const QString& frontPath, const QString& backPath, int fps, int seconds,
                           double turns, double zoom, int size, GlobeAxis axis,
                           const QColor& background, Animation* animation, QString* error,
                           bool simulateBack = false,
                           const BacksideFailureHandler& onBacksideFailed = {},
                           const std::atomic<bool>* cancelled = nullptr,
                           const MotionTiming& timing = MotionTiming(), int pictureBound = 0);

// Checks the inputs, prepares the textures and writes the turning globe as a looping GIF.
bool generateGlobeGif(const QString& frontPath, const QString& backPath, const QString& outputPath,
                      int fps, int seconds, double turns, double zoom, int size, GlobeAxis axis,
                      const QColor& background, QString* error, RunControl* control = nullptr,
                      const OutputOptions& output = {}, bool simulateBack = false,
                      const BacksideFailureHandler& onBacksideFailed = {},
                      const MotionTiming& timing = MotionTiming());
