/*
 * Reads and writes persistent values through short-lived QSettings objects, built from the same
 * two names so that what one function writes the others find.
 */
#include "ui/settingsstore.h"

#include <QSettings>

namespace {

// The application object carries no organisation or application name, so both are named here.
const QString kOrganization = QStringLiteral("MyCompany");
const QString kApplication = QStringLiteral("LoopForge");

} // namespace

QVariant readSetting(const QString& key, const QVariant& fallback)
{
    const QSettings settings(kOrganization, kApplication);
    // The fallback is used for a missing key; a stored value of an unexpected type is returned as
    // it is.
    return settings.value(key, fallback);
}

QVariantMap readAllSettings()
{
    const QSettings settings(kOrganization, kApplication);
    QVariantMap values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

void writeSetting(const QString& key, const QVariant& value)
{
    QSettings settings(kOrganization, kApplication);
    settings.setValue(key, value);
}
