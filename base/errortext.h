#pragma once

#include <QString>

// The project's error convention: an operation that fails returns false (or an empty result)
// and writes its reason into the caller's text, which may be null.

inline void setError(QString* error, const QString& message)
{
    if (error)
        *error = message;
}

// setError, then false: `return failWith(error, QStringLiteral("..."));`
inline bool failWith(QString* error, const QString& message)
{
    setError(error, message);
    return false;
}
