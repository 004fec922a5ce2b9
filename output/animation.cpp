#include "output/animation.h"

bool formatFromPath(const QString& path, OutputFormat* format)
{
    for (const OutputFormat candidate : {OutputFormat::Gif, OutputFormat::WebP}) {
        if (path.endsWith(QLatin1Char('.') + formatSuffix(candidate), Qt::CaseInsensitive)) {
            if (format)
                *format = candidate;
            return true;
        }
    }
    return false;
}

QString formatSuffix(OutputFormat format)
{
    return format == OutputFormat::WebP ? QStringLiteral("webp") : QStringLiteral("gif");
}

const char* formatLabel(OutputFormat format)
{
    return format == OutputFormat::WebP ? "WebP" : "GIF";
}

QString formatName(OutputFormat format)
{
    return QString::fromLatin1(formatLabel(format));
}
