#include "output/animation.h"

bool formatFromPath(const QString& path, OutputFormat* format)
{
    for (const OutputFormat candidate : kOutputFormats) {
        if (path.endsWith(QLatin1Char('.') + formatSuffix(candidate), Qt::CaseInsensitive)
            || (candidate == OutputFormat::Apng
                && path.endsWith(QLatin1String(".apng"), Qt::CaseInsensitive))) {
            if (format)
                *format = candidate;
            return true;
        }
    }
    return false;
}

QString formatSuffix(OutputFormat format)
{
    switch (format) {
    case OutputFormat::WebP:
        return QStringLiteral("webp");
    case OutputFormat::Apng:
        return QStringLiteral("png");
    case OutputFormat::Mp4:
        return QStringLiteral("mp4");
    case OutputFormat::WebM:
        return QStringLiteral("webm");
    case OutputFormat::Gif:
        break;
    }
    return QStringLiteral("gif");
}

QString formatWord(OutputFormat format)
{
    return format == OutputFormat::Apng ? QStringLiteral("apng") : formatSuffix(format);
}

const char* formatLabel(OutputFormat format)
{
    switch (format) {
    case OutputFormat::WebP:
        return "WebP";
    case OutputFormat::Apng:
        return "APNG";
    case OutputFormat::Mp4:
        return "MP4";
    case OutputFormat::WebM:
        return "WebM";
    case OutputFormat::Gif:
        break;
    }
    return "GIF";
}

QString formatName(OutputFormat format)
{
    return QString::fromLatin1(formatLabel(format));
}

bool formatHasLoopCount(OutputFormat format)
{
    return format != OutputFormat::Mp4 && format != OutputFormat::WebM;
}

bool formatHasAlpha(OutputFormat format)
{
    return format != OutputFormat::Mp4;
}
