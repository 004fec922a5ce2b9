/*
 * Turns the program's arguments into a CommandLine: an action with text to print (help, version or
 * usage error), or a run with a filled GenerateRequest. Number options come from one table of
 * fields and word options from lists whose positions carry the meaning, so the order of both is
 * part of the logic. Options builds the Qt parser from them, and its help text too.
 * parseCommandLine() then checks syntax, help and version, file names, output format, numbers and
 * words in that order, returning at the first problem, and fills the request at the end. Nothing
 * here opens a picture or writes a file.
 */
#include "cli/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>

#include "output/animation.h"
#include "output/sizelimit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// A number field of the window's form: its range, default and the decimals its spin box keeps
// (ui/mainwindow.ui is where these come from).
struct NumberField
{
    // The long option name without its dashes; readNumber() also puts it in its messages.
    const char* name;
    const char* valueName;
    // Limits and defaults are spelled out in this text by hand, so a change to the numbers below
    // has to be made here too. The default of --quality is the exception: it is filled in through
    // %1.
    const char* description;
    // Both ends belong to the range: --fps 1 and --fps 60 are accepted.
    double minimum;
    double maximum;
    double defaultValue;
    // How many decimals a value may have: 0 makes the field a whole number, 1 allows steps of a
    // tenth. It also sets how the limits are printed in messages, such as "0.1 to 25.0".
    int decimals;
};

const NumberField kFps{"fps", "N", "Frames per second, 1 to 60 (default 18).", 1, 60, 18, 0};
const NumberField kSize{"size", "PX", "Frame edge in pixels, 64 to 2048 (default 256).", 64, 2048,
                        256, 0};
// A fractional length reaches the request twice: 2.5 stays 2.5 in duration and becomes 3 in
// seconds.
const NumberField kDuration{
    "duration", "SECONDS",
    "Length of the loop, 0.1 to 25 in steps of 0.1 (default 3.0). The GIF lasts whole seconds: "
    "2.5 makes a 3 s loop; spin makes one turn over the duration.",
    0.1, 25, 3, 1};
const NumberField kYawTurns{"yaw-turns", "N",
                            "Yaw turns over the loop, 0.1 to 25 (default 3.0), made the nearest "
                            "whole number and at least one.",
                            0.1, 25, 3, 1};
// Dropping the fraction is done in parseCommandLine(), unlike the turns of yaw and globe, which go
// into the request as typed.
const NumberField kFlipCycles{"flip-cycles", "N",
                              "Flips over the loop, 0.1 to 25 (default 3.0); the fraction is "
                              "dropped, at least one.",
                              0.1, 25, 3, 1};
const NumberField kAmplitude{"amplitude", "DEGREES",
                             "Oscillation swing each way, whole degrees 0 to 360 (default 180).",
                             0, 360, 180, 0};
const NumberField kGlobeTurns{"globe-turns", "N",
                              "Globe turns over the loop, 0.1 to 25 (default 3.0), made the "
                              "nearest whole number (the nearest even one for --globe-axis both).",
                              0.1, 25, 3, 1};
const NumberField kGlobeZoom{"globe-zoom", "PERCENT",
                             "Picture size on the globe, whole percent 1 to 300 (default 100).", 1,
                             300, 100, 0};

const NumberField kHold{"hold", "SECONDS",
                        "Rest after every turn (spin, yaw, flip, globe), inside the loop's length, "
                        "0 to 25 in steps of 0.1 (default 0): a 3 s loop with a 1 s rest turns in "
                        "2 s and rests 1 s.",
                        0, 25, 0, 1};
const NumberField kStartAngle{"start-angle", "DEGREES",
                              "The angle the loop starts at, whole degrees -360 to 360 (default 0): "
                              "90 starts a coin edge-on; for oscillate the phase of the swing.",
                              -360, 360, 0, 0};

// "%1" in a description stands for the default, which comes from the output stage.
const NumberField kQuality{"quality", "N",
                           "Quality, 0 to 100 (default %1): for a GIF how closely the colours are "
                           "matched and how much they are dithered, for a WebP the lossy quality, "
                           "100 meaning lossless.",
                           kMinQuality, kMaxQuality, kDefaultQuality, 0};

const NumberField kLoop{"loop", "N",
                        "How many times the animation plays: 0 for ever (default), 1 once, N "
                        "times in all, up to 65535.",
                        kLoopForever, kMaxLoopCount, kLoopForever, 0};

// The position in this table is the index shared by Options::numbers and the values array in
// parseCommandLine(), and it is the order of these options in the help. Fields are looked up by
// address, so a new one has to be listed here before its value can be read: a field that is not
// found would give an index past the end of the values.
const NumberField* const kNumberFields[] = {&kFps,        &kSize,       &kDuration,  &kYawTurns,
                                            &kFlipCycles, &kAmplitude,  &kGlobeTurns, &kGlobeZoom,
                                            &kQuality,    &kLoop,       &kHold,
                                            &kStartAngle};

// A number as it is written on the form: the value, or a reason it is not one the form can hold.
bool readNumber(const NumberField& field, const QString& text, double* value, QString* reason)
{
    // The C locale makes the decimal sign a point whatever the user's language is, so a script
    // gives the same result everywhere. Group separators are refused, so "1,000" is an error and
    // not a thousand.
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double number = c.toDouble(text, &ok);
    // Built ahead of the checks because both kinds of failure can quote it, with the limits
    // written to the field's own number of decimals.
    const QString range = QStringLiteral("%1 to %2")
                              .arg(QString::number(field.minimum, 'f', field.decimals))
                              .arg(QString::number(field.maximum, 'f', field.decimals));
    const QString kind = field.decimals == 0 ? QStringLiteral("a whole number")
                                             : QStringLiteral("a number");
    // The comparison is written as "not inside" so that a NaN, for which every comparison is
    // false, is refused like any other value out of range.
    if (!ok || !(number >= field.minimum && number <= field.maximum)) {
        *reason = QStringLiteral("--%1 takes %2 from %3, not \"%4\"")
                      .arg(QLatin1String(field.name), kind, range, text);
        return false;
    }
    // The form's spin box holds the value rounded to its decimals; a value it cannot hold is
    // refused rather than silently changed.
    if (QString::number(number, 'f', field.decimals).toDouble() != number) {
        *reason = field.decimals == 0
                      ? QStringLiteral("--%1 takes %2 from %3, not \"%4\"")
                            .arg(QLatin1String(field.name), kind, range, text)
                      : QStringLiteral("--%1 takes at most %2 decimal, not \"%3\"")
                            .arg(QLatin1String(field.name))
                            .arg(field.decimals)
                            .arg(text);
        return false;
    }
    *value = number;
    // Reaching this point means the value survived rounding to the field's decimals unchanged.
    // With one decimal 2.50 passes as 2.5 and 2.55 is refused; with none, 24.0 passes as 24 and
    // 24.5 is refused. Callers rely on this when they cast whole-number fields to int.
    return true;
}

// A form value as a whole number, kept inside the int range (a cast from beyond it is undefined).
int clampedToInt(double value)
{
    // Both int limits are exact as doubles, so the clamp itself loses nothing. The cast drops a
    // fraction toward zero, so callers round up or down themselves first.
    return static_cast<int>(std::clamp(value, double(std::numeric_limits<int>::min()),
                                       double(std::numeric_limits<int>::max())));
}

// One of `words` (matched without regard to case), or -1.
int wordIndex(const QString& text, const QStringList& words)
{
    // The whole word has to match; "trans" is not taken for "transparent". The result is a
    // position in the list, which callers use as an array index, cast to an enum or compare with
    // fixed numbers.
    for (int i = 0; i < words.size(); ++i)
        if (text.compare(words.at(i), Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// The positions index the motions array in parseCommandLine(), which has five slots and is copied
// to the request's flags one by one. A new motion needs a larger array and a line there as well.
const QStringList kMotions = {QStringLiteral("spin"), QStringLiteral("yaw"), QStringLiteral("flip"),
                              QStringLiteral("oscillate"), QStringLiteral("globe")};
// parseCommandLine() tests for 1 (black) and 2 (white) and takes the rest as transparent, so these
// words cannot be reordered on their own.
const QStringList kBackgrounds = {QStringLiteral("transparent"), QStringLiteral("black"),
                                  QStringLiteral("white")};
// Position 1 selects Easing::Ease, position 0 the linear default.
const QStringList kEasings = {QStringLiteral("linear"), QStringLiteral("ease")};

// A background given as #RRGGBB: true with the colour.
bool readHexColour(const QString& text, QColor* colour)
{
    // Seven characters are the # and six digits, so the short form #fff is not a colour here, nor
    // is one with an alpha part.
    if (text.size() != 7 || !text.startsWith(QLatin1Char('#')))
        return false;
    for (const QChar c : text.mid(1))
        if (!isxdigit(c.unicode()) || c.unicode() > 127)
            return false;
    // Digits are checked one by one beforehand because toUInt() with base 16 is more lenient than
    // the form #RRGGBB: it would also take a sign or a 0x prefix.
    bool ok = false;
    // For #ff8000 this gives 0xff8000; the alpha byte 0xff is then put on top, so a colour given
    // this way is fully opaque.
    const uint rgb = text.mid(1).toUInt(&ok, 16);
    if (!ok)
        return false;
    *colour = QColor(QRgb(0xff000000u | rgb));
    return true;
}
// Any position but 0 turns the simulated back on, and position 2 also turns it upside down.
const QStringList kBacksideModes = {QStringLiteral("off"), QStringLiteral("normal"),
                                    QStringLiteral("upside-down")};
// The position is cast straight to CommandLine::Progress, so the words have to stay in the order
// of that enum.
const QStringList kProgressModes = {QStringLiteral("bar"), QStringLiteral("lines"),
                                    QStringLiteral("none")};
// Position 1 becomes GlobeVertical, 2 GlobeBoth and the rest GlobeHorizontal.
const QStringList kGlobeAxes = {QStringLiteral("horizontal"), QStringLiteral("vertical"),
                                QStringLiteral("both")};
// In OutputFormat's order and GifEncoder's order.
const QStringList kFormats = {QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("apng"),
                              QStringLiteral("mp4"), QStringLiteral("webm")};
const QStringList kEncoders = {QStringLiteral("builtin"), QStringLiteral("imagemagick")};

// The file name that stands for standard input (as FRONT) or standard output (as OUTPUT).
const QString kStdStream = QStringLiteral("-");

// The parser with every option; the help text comes from it too.
class Options
{
public:
    // An option built with a value name (LIST, FILE, MODE) expects a value after it; one without
    // is a plain switch, read with isSet(). Building the options does not make them known to the
    // parser: each has to be added in the body below, or it is reported as unknown when used.
    Options()
        : motion({QStringLiteral("m"), QStringLiteral("motion")},
                 QStringLiteral("Motions, comma-separated or repeated: spin, yaw, flip, oscillate, "
                                "globe (default spin). They combine as on the form: globe wins over "
                                "everything, then spin, yaw and flip together, then oscillate."),
                 QStringLiteral("LIST")),
          back({QStringLiteral("b"), QStringLiteral("back")},
               QStringLiteral("Back picture for yaw, flip and the globe's far side."),
               QStringLiteral("FILE")),
          backside(QStringLiteral("backside"),
                   QStringLiteral("Simulate the back face from the front picture instead of a back "
                                  "picture: off, normal, or upside-down for flips (default off; "
                                  "the window remembers its own choice, this does not)."),
                   QStringLiteral("MODE")),
          background(QStringLiteral("background"),
                     QStringLiteral("transparent, black, white or a colour of your own as #RRGGBB "
                                    "(default transparent)."),
                     QStringLiteral("COLOUR")),
          easing(QStringLiteral("easing"),
                 QStringLiteral("linear (one steady speed, the default) or ease (each turn starts "
                                "and ends slowly, with a sine-shaped speed)."),
                 QStringLiteral("EASING")),
          reverse(QStringLiteral("reverse"),
                  QStringLiteral("Run every motion the other way: spin counter-clockwise, yaw, "
                                 "flip, oscillate and globe the other way round.")),
          boomerang(QStringLiteral("boomerang"),
                    QStringLiteral("Play the motion forward in the first half of the loop, then "
                                   "back with the same frames.")),
          fitTurn(QStringLiteral("fit-turn"),
                  QStringLiteral("With spin, scale the picture so that its diagonal fits the frame: "
                                 "no corner is ever cut.")),
          globeAxis(QStringLiteral("globe-axis"),
                    QStringLiteral("horizontal, vertical or both (default horizontal)."),
                    QStringLiteral("AXIS")),
          format(QStringLiteral("format"),
                 QStringLiteral("gif, webp, apng, mp4 or webm: the format of an OUTPUT without "
                                "an ending, and of - (default gif). A name ending in .gif, .webp, "
                                ".png or .apng, .mp4 or .webm sets the format itself; any other "
                                "ending is refused."),
                 QStringLiteral("FORMAT")),
          encoder(QStringLiteral("encoder"),
                  QStringLiteral("Who writes a GIF: builtin (default; on every core, straight from "
                                 "memory) or imagemagick (ImageMagick over frame files; GIF "
                                 "only)."),
                  QStringLiteral("ENCODER")),
          maxSize(QStringLiteral("max-size"),
                  QStringLiteral("The largest file to write, as 256k, 10M or a byte count (k and M "
                                 "are 1000 and a million bytes; KiB and MiB 1024 and 1024 x 1024): "
                                 "the file is written at the highest quality that fits, or not at "
                                 "all, with what would fit instead."),
                  QStringLiteral("SIZE")),
          quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                QStringLiteral("Print nothing but errors: no progress line, no warnings, no "
                               "line about the file written.")),
          crop(QStringLiteral("crop"),
               QStringLiteral("Trim each picture to its content first (spin, yaw and flip).")),
          timings(QStringLiteral("timings"),
                  QStringLiteral("Print the time each stage took to standard error.")),
          noClobber({QStringLiteral("n"), QStringLiteral("no-clobber")},
                    QStringLiteral("Never replace an existing output file: refuse (exit status 1) "
                                   "before anything is drawn.")),
          progress(QStringLiteral("progress"),
                   QStringLiteral("How progress is shown on standard error: bar (one line redrawn, "
                                  "the default on a terminal), lines (one line \"STAGE DONE TOTAL\" "
                                  "each time it moves, for a program reading it: STAGE is preparing, "
                                  "drawing, assembling or writing, DONE and TOTAL count frames), or "
                                  "none (the default elsewhere)."),
                   QStringLiteral("MODE"))
    {
        parser.setApplicationDescription(QStringLiteral(
            "Turns one still picture into a looping animated GIF, WebP, APNG, MP4 or WebM that spins, yaws, flips, "
            "oscillates or turns as a globe. Writes exactly the file the Rotoloop window writes "
            "for the same values. Exit status: 0 written, 1 the run failed (reason on standard "
            "error), 2 usage error."));
        // Positional arguments are declared for the help text; the parser does not enforce their
        // number, so parseCommandLine() counts them itself.
        parser.addPositionalArgument(QStringLiteral("FRONT"),
                                     QStringLiteral("The front picture; - reads it from standard "
                                                    "input."));
        parser.addPositionalArgument(
            QStringLiteral("OUTPUT"),
            QStringLiteral("The file to write, ending in .gif, .webp, .png (APNG), .mp4 or .webm "
                           "(replaced only on success); - writes it to standard output."));
        // The order of these calls is the order in which the options appear in the help.
        parser.addOption(motion);
        parser.addOption(back);
        parser.addOption(backside);
        parser.addOption(background);
        for (const NumberField* field : kNumberFields) {
            QString description = QLatin1String(field->description);
            // Guarded because arg() on a text without a place marker prints a warning at run time.
            // The default of --quality is the one filled in this way.
            if (description.contains(QLatin1String("%1")))
                description = description.arg(field->defaultValue);
            // One option is appended per field, so numbers.at(i) belongs to kNumberFields[i];
            // parseCommandLine() depends on that pairing.
            numbers.emplace_back(QLatin1String(field->name), description,
                                 QLatin1String(field->valueName));
            parser.addOption(numbers.back());
            // Puts --globe-axis next to the other globe options in the help and not at the end of
            // the list.
            if (field == &kGlobeTurns)
                parser.addOption(globeAxis);
        }
        parser.addOption(format);
        parser.addOption(encoder);
        parser.addOption(maxSize);
        parser.addOption(crop);
        parser.addOption(reverse);
        parser.addOption(boomerang);
        parser.addOption(easing);
        parser.addOption(fitTurn);
        parser.addOption(quiet);
        parser.addOption(timings);
        parser.addOption(progress);
        parser.addOption(noClobber);
        // Qt creates these two options with its own short and long names; the returned objects
        // replace the placeholders in the members so that isSet() can be asked about them.
        help = parser.addHelpOption();
        version = parser.addVersionOption();
    }

    QCommandLineParser parser;
    QCommandLineOption motion;
    QCommandLineOption back;
    QCommandLineOption backside;
    QCommandLineOption background;
    QCommandLineOption easing;
    QCommandLineOption reverse;
    QCommandLineOption boomerang;
    QCommandLineOption fitTurn;
    QCommandLineOption globeAxis;
    QCommandLineOption format;
    QCommandLineOption encoder;
    QCommandLineOption maxSize;
    QCommandLineOption quiet;
    QCommandLineOption crop;
    QCommandLineOption timings;
    QCommandLineOption noClobber;
    QCommandLineOption progress;
    std::vector<QCommandLineOption> numbers; // in kNumberFields order
    // QCommandLineOption has no default constructor, so this and the next member need some name
    // until the constructor assigns the parser's own options.
    QCommandLineOption help{QStringLiteral("help")};
    QCommandLineOption version{QStringLiteral("version")};
};

CommandLine usageError(const QString& reason)
{
    // The request in the result stays at its defaults, so it has no meaning beside this action.
    // Reasons are written as a clause without a full stop.
    CommandLine result;
    result.action = CommandLine::Action::UsageError;
    result.text = reason;
    return result;
}

// `option`'s value as one of `words` (its index), `fallback` when not given; false with a reason.
bool readWord(const QCommandLineParser& parser, const QCommandLineOption& option,
              const QStringList& words, int fallback, int* index, QString* reason)
{
    *index = fallback;
    // An option that was not given is a success with the fallback, so callers cannot tell it from
    // the same word typed out; --progress needs that difference and asks isSet() separately.
    if (!parser.isSet(option))
        return true;
    // When the option is repeated, Qt returns the last value, so a later --format overrides an
    // earlier one.
    const QString text = parser.value(option);
    *index = wordIndex(text, words);
    // On failure the index is left at -1, which fits no list or enum, so callers have to return
    // before using it.
    if (*index >= 0)
        return true;
    *reason = QStringLiteral("--%1 takes %2, not \"%3\"")
                  .arg(option.names().constLast(), words.join(QStringLiteral(", ")), text);
    return false;
}

// The parser's help, named by the program's name rather than the path it was started by, with
// examples after the options.
QString helpText(const QCommandLineParser& parser)
{
    QString text = parser.helpText();
    // Qt starts the help with the path the program was called by. For "Usage: /usr/bin/x
    // [options]" the marker is found at 17, so the 10 characters from position 7 (the length of
    // "Usage: ") are replaced by the program's name. A text that starts differently, for instance
    // a translated one, is left as it is.
    const qsizetype usageEnd = text.indexOf(QLatin1String(" [options]"));
    if (text.startsWith(QLatin1String("Usage: ")) && usageEnd > 0)
        text.replace(7, usageEnd - 7, QStringLiteral("rotoloop-cli"));
    text += QStringLiteral(
        "\nExamples:\n"
        "  rotoloop-cli logo.png logo-spin.gif\n"
        "  rotoloop-cli -m yaw --back back.png --size 512 --fps 24 --background white coin.png coin.gif\n"
        "  rotoloop-cli -m globe --globe-axis both --globe-turns 2 --duration 4 map.png globe.gif\n"
        "  rotoloop-cli --quality 90 logo.png logo-spin.webp\n"
        "  rotoloop-cli -m flip --start-angle 90 --hold 1 --easing ease coin.png coin.gif\n"
        "  rotoloop-cli --size 128 --max-size 256k logo.png emoji.gif\n"
        "  convert photo.tif png:- | rotoloop-cli -q - - > photo-spin.gif\n"
        "\n"
        "A file that is really named - is given as ./-\n");
    return text;
}

} // namespace

QString commandLineHelp()
{
    // A parser is built just for this text, which makes it the same as that of --help, as both go
    // through helpText().
    Options options;
    return helpText(options.parser);
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    // The option objects and the parser live as long as this call; what the caller needs is copied
    // into the result.
    Options options;
    QCommandLineParser& parser = options.parser;
    // parse() reports a mistake and returns, where process() would print and end the program
    // itself. It fails on unknown options and missing values, and as this comes first, an unknown
    // option beside --help is still an error.
    if (!parser.parse(arguments)) {
        QString reason = parser.errorText();
        // Qt's sentence loses its full stop to match the reasons written here.
        if (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        return usageError(reason);
    }
    // addHelpOption() registers --help-all too, so it has to be handled; both print the same text.
    // Help and version are answered ahead of the file names, so neither needs FRONT and OUTPUT.
    if (parser.isSet(options.help) || parser.isSet(QStringLiteral("help-all"))) {
        CommandLine result;
        result.action = CommandLine::Action::Help;
        result.text = helpText(parser);
        return result;
    }
    if (parser.isSet(options.version)) {
        CommandLine result;
        result.action = CommandLine::Action::Version;
        // Both come from QCoreApplication, so they have to be set on it before the arguments are
        // parsed.
        result.text = QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                    QCoreApplication::applicationVersion());
        return result;
    }

    // Qt counts a lone - as a positional argument and not as an option, which is what lets it
    // stand for a stream.
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        return usageError(files.size() < 2
                              ? QStringLiteral("needs a front picture and an output file")
                              : QStringLiteral("takes one front picture and one output file, "
                                               "not %1 file names")
                                    .arg(files.size()));
    // A quoted shell variable that is unset arrives as an empty argument and still counts as one
    // of the two files.
    if (files.at(0).isEmpty() || files.at(1).isEmpty())
        return usageError(QStringLiteral("a file name is empty"));
    // value() is empty when --back was not given, so this matches an explicit - and nothing else.
    if (parser.value(options.back) == kStdStream)
        return usageError(QStringLiteral("--back cannot be read from standard input, only FRONT "
                                         "can; a file named - is ./-"));

    QString reason;
    int formatIndex = 0;
    int encoderIndex = 0;
    // Without the options both indexes are 0: gif, written by the built-in encoder. They are cast
    // to the enums below, which is why the lists keep the enums' order.
    if (!readWord(parser, options.format, kFormats, 0, &formatIndex, &reason)
        || !readWord(parser, options.encoder, kEncoders, 0, &encoderIndex, &reason))
        return usageError(reason);
    const bool toStdout = files.at(1) == kStdStream;
    OutputFormat format = OutputFormat(formatIndex);
    if (!toStdout) {
        // The name says what it holds: a GIF called o.png is not what anyone asked for, and
        // --format cannot make it so.
        const QString& output = files.at(1);
        OutputFormat named = OutputFormat::Gif;
        if (formatFromPath(output, &named)) {
            // An explicit --format that agrees with the name is fine; --format gif with o.webp is
            // refused. Without the option, format holds just the fallback and cannot conflict.
            if (parser.isSet(options.format) && named != format)
                return usageError(QStringLiteral("--format %1 does not match the output name %2")
                                      .arg(kFormats.at(formatIndex), output));
            format = named;
        } else if (!QFileInfo(output).suffix().isEmpty() || output.endsWith(QLatin1Char('.'))) {
            // An ending that is no known format is refused even with --format. The test for a
            // final dot is needed because "out." has an empty suffix and would otherwise pass as a
            // name without an ending.
            return usageError(QStringLiteral("the output name %1 does not end in .gif, .webp, "
                                             ".png, .apng, .mp4 or .webm, the formats written")
                                  .arg(output));
        } else if (!parser.isSet(options.format)) {
            // The gif fallback is not applied to a named file: "out" alone is refused, while "out"
            // with --format webp is accepted and keeps that name. Standard output skips this whole
            // block and does get the fallback.
            return usageError(QStringLiteral("the output name %1 has no ending: name it .gif, "
                                             ".webp, .png, .mp4 or .webm, or give --format")
                                  .arg(output));
        }
    }
    const GifEncoder encoder = GifEncoder(encoderIndex);
    // Checked after the name has settled the format, so o.webp with --encoder imagemagick is
    // caught although --format was not given.
    if (encoder == GifEncoder::ImageMagick && format != OutputFormat::Gif)
        return usageError(QStringLiteral("--encoder imagemagick writes GIF only; a %1 is written "
                                         "by the built-in encoder")
                              .arg(formatName(format)));
    // Stays 0 when --max-size is not given.
    qint64 maxBytes = 0;
    if (parser.isSet(options.maxSize) && !parseByteLimit(parser.value(options.maxSize), &maxBytes))
        return usageError(QStringLiteral("--max-size takes a size such as 256k, 10M or 5000000, "
                                         "not \"%1\"")
                              .arg(parser.value(options.maxSize)));
    double values[std::size(kNumberFields)];
    const auto loopIndex = std::find(std::begin(kNumberFields), std::end(kNumberFields), &kLoop)
                           - std::begin(kNumberFields);
    // Each slot gets its default first and is overwritten by readNumber() when the option was
    // given and valid. A bad value ends the parse, so no half-read number goes further.
    for (size_t i = 0; i < std::size(kNumberFields); ++i) {
        values[i] = kNumberFields[i]->defaultValue;
        if (parser.isSet(options.numbers.at(i))
            && !readNumber(*kNumberFields[i], parser.value(options.numbers.at(i)), &values[i],
                           &reason))
            return usageError(reason);
    }
    // The value is compared, not whether the option was given: --loop 0 with an MP4 is the default
    // spelled out and passes, --loop 1 is refused. The first placeholder turns "a" into "an" for
    // MP4.
    if (values[loopIndex] != kLoopForever && !formatHasLoopCount(format))
        return usageError(QStringLiteral("--loop: a%1 %2 has no loop count; a player repeats a "
                                         "video or not as it is set to")
                              .arg(format == OutputFormat::Mp4 ? QStringLiteral("n") : QString(),
                                   formatName(format)));
    // Finds the value by the field's address in kNumberFields, so the fields read below do not
    // depend on their place in the table.
    const auto value = [&values](const NumberField& field) {
        return values[std::find(std::begin(kNumberFields), std::end(kNumberFields), &field)
                      - std::begin(kNumberFields)];
    };

    bool motions[5] = {};
    bool anyMotion = false;
    // The lists add up: -m spin,yaw -m flip sets slots 0, 1 and 2, and naming a motion twice
    // changes nothing.
    for (const QString& list : parser.values(options.motion)) {
        for (const QString& word : list.split(QLatin1Char(','))) {
            // Blanks around a word are dropped, so "spin, yaw" works when quoted. An empty word,
            // as after the comma in "spin,", matches nothing and is refused.
            const int index = wordIndex(word.trimmed(), kMotions);
            if (index < 0)
                return usageError(QStringLiteral("--motion takes %1, not \"%2\"")
                                      .arg(kMotions.join(QStringLiteral(", ")), word.trimmed()));
            motions[index] = true;
            anyMotion = true;
        }
    }
    // Spin is the default for an empty choice and is not added to others: -m yaw alone leaves it
    // off.
    if (!anyMotion)
        motions[0] = true; // the form starts with spin ticked

    int background = 0;
    int backside = 0;
    int axis = 0;
    int easing = 0;
    QColor customBackground;
    // The hex form is tried first; a value that is not one falls through to the words, and
    // background then keeps its position in the list.
    const bool customGiven = parser.isSet(options.background)
                             && readHexColour(parser.value(options.background), &customBackground);
    if (!customGiven && !readWord(parser, options.background, kBackgrounds, 0, &background, &reason)) {
        // This message replaces the one from readWord(), which would list the words but not the
        // #RRGGBB form.
        return usageError(QStringLiteral("--background takes %1 or #RRGGBB, not \"%2\"")
                              .arg(kBackgrounds.join(QStringLiteral(", ")),
                                   parser.value(options.background)));
    }
    if (!readWord(parser, options.easing, kEasings, 0, &easing, &reason)
        || !readWord(parser, options.backside, kBacksideModes, 0, &backside, &reason)
        || !readWord(parser, options.globeAxis, kGlobeAxes, 0, &axis, &reason))
        return usageError(reason);
    // The fallback 0 is "bar", even when the option is absent.
    int progressIndex = 0;
    if (!readWord(parser, options.progress, kProgressModes, 0, &progressIndex, &reason))
        return usageError(reason);

    // From here on exactly as the window reads its form (MainWindow::readGenerateRequest), except
    // that file names are taken as given: a shell argument has no stray blanks to trim.
    CommandLine result;
    result.action = CommandLine::Action::Run;
    result.timings = parser.isSet(options.timings);
    result.quiet = parser.isSet(options.quiet);
    result.noClobber = parser.isSet(options.noClobber);
    result.progress = CommandLine::Progress(progressIndex);
    // Lets the caller tell a chosen "bar" from the fallback, since the default depends on whether
    // standard error is a terminal and that is not looked at here.
    result.progressGiven = parser.isSet(options.progress);
    if (result.noClobber && toStdout)
        return usageError(QStringLiteral("--no-clobber protects an output file; standard output "
                                         "is no file"));
    result.frontFromStdin = files.at(0) == kStdStream;
    result.outputToStdout = toStdout;
    GenerateRequest& request = result.request;
    // For a stream the path is still "-" here. runGeneration() goes by the two flags above and
    // puts the names of its temporary files into its own copy of the request.
    request.frontPath = files.at(0);
    request.outputPath = files.at(1);
    // The casts here lose nothing: readNumber() has let through whole values inside the field's
    // range.
    request.fps = int(value(kFps));
    request.size = int(value(kSize));
    request.duration = std::max(value(kDuration), 0.1);
    // Whole seconds, rounded up: 2.5 gives 3 and 0.1 gives 1.
    request.seconds = std::max(clampedToInt(std::ceil(request.duration)), 1);
    request.background = customGiven       ? customBackground
                         : background == 1 ? QColor(Qt::black)
                         : background == 2 ? QColor(Qt::white)
                                           : QColor(Qt::transparent);
    request.spin = motions[0];
    request.yaw = motions[1];
    request.flip = motions[2];
    request.oscillate = motions[3];
    request.globe = motions[4];
    request.yawTurns = std::max(value(kYawTurns), 0.0);
    // 2.9 gives 2, and 0.5 is cut to 0 and then raised to 1.
    request.flipCycles = std::max(clampedToInt(std::trunc(value(kFlipCycles))), 1);
    request.amplitude = double(int(value(kAmplitude)));
    request.globeTurns = value(kGlobeTurns);
    request.globeZoom = value(kGlobeZoom);
    // Empty when --back was not given; runGeneration() then has no back picture to warn about.
    request.backPath = parser.value(options.back);
    request.globeAxis = axis == 1 ? GlobeVertical : axis == 2 ? GlobeBoth : GlobeHorizontal;
    request.crop = parser.isSet(options.crop);
    request.timing.reverse = parser.isSet(options.reverse);
    request.timing.boomerang = parser.isSet(options.boomerang);
    request.timing.easing = easing == 1 ? Easing::Ease : Easing::Linear;
    request.timing.holdSeconds = value(kHold);
    // Negative angles keep their sign: -90 stays -90.
    request.timing.startDegrees = double(int(value(kStartAngle)));
    request.fitTurn = parser.isSet(options.fitTurn);
    // With a simulated back, runGeneration() does not check the back picture, so giving --back as
    // well brings no warning about it.
    request.simulateBack = backside != 0;
    request.upsideDown = backside == 2;
    request.output.format = format;
    request.output.encoder = encoder; // set even for the default: the struct's default is not ours
    request.output.quality = int(value(kQuality));
    request.output.maxBytes = maxBytes;
    request.output.loopCount = int(value(kLoop));
    return result;
}
