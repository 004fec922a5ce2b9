// The settings a user already has on disk: the store is read and written under the literal key
// names of the files users keep, so renaming a constant in the code cannot silently drop their
// remembered folders or backside mode.

#include <QSettings>
#include <QTest>

#include "testutils.h"
#include "ui/settingsstore.h"

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void literalKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("literal");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("front image folder") << settingskeys::lastImageDir << "lastImageDir"
                                            << QVariant(QStringLiteral("/home/u/Pictures/logos"));
        QTest::newRow("output folder") << settingskeys::lastOutputDir << "lastOutputDir"
                                       << QVariant(QStringLiteral("/home/u/gifs"));
        QTest::newRow("backside mode") << settingskeys::backfaceMode << "backfaceMode" << QVariant(2);
    }
    void literalKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, literal);
        QFETCH(QVariant, value);
        QSettings raw(QStringLiteral("MyCompany"), QStringLiteral("LoopForge"));
        raw.clear();
        raw.setValue(literal, value);
        raw.sync();
        QCOMPARE(readSetting(key).toString(), value.toString());

        raw.clear();
        raw.sync();
        writeSetting(key, value);
        raw.sync();
        QCOMPARE(raw.value(literal).toString(), value.toString());
        QCOMPARE(raw.allKeys(), QStringList{literal});
    }
};

ROTOLOOP_TEST_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
