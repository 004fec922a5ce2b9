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

QString formatName(OutputFormat format)
{
    return format == OutputFormat::WebP ? QStringLiteral("WebP") : QStringLiteral("GIF");
}
