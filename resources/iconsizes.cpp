// Writes the program's icon at the sizes a desktop's icon theme asks for, from the one large
// picture: <folder>/<N>x<N>/apps/rotoloop.png for each size N given. Run by the build.

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ICON.png FOLDER SIZE...\n", argv[0]);
        return 2;
    }
    const QImage icon = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_ARGB32);
    if (icon.isNull()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        const int size = QString::fromLatin1(argv[i]).toInt();
        if (size <= 0 || size > icon.width()) {
            std::fprintf(stderr, "%s: no icon of size %s\n", argv[0], argv[i]);
            return 1;
        }
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        if (!folder.mkpath(dir)) {
            std::fprintf(stderr, "%s: cannot make %s\n", argv[0], qPrintable(folder.filePath(dir)));
            return 1;
        }
        // Qt's smooth scaling averages every source pixel a small icon covers.
        const QImage scaled = size == icon.width()
                                  ? icon
                                  : icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QString path = folder.filePath(dir + QStringLiteral("/rotoloop.png"));
        if (!scaled.save(path, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(path));
            return 1;
        }
    }
    return 0;
}
