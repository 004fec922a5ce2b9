#pragma once

#include <QString>

// A run's private workspace: a new folder made from a template ("gif_combo_XXXXXX", the six X
// replaced by random letters) in the current working directory, mode 0700, holding a mark of the
// process that made it (ownermark.h). It is removed with everything in it when the object goes.
// Making one first clears the workspaces that runs of this user, since killed outright, left in
// the same folder (clearStaleWorkspaces).
class RunWorkspace
{
public:
    // In `folder` when given (a private folder of ours), else in the current working directory.
    explicit RunWorkspace(const QString& nameTemplate, const QString& folder = QString());
    ~RunWorkspace();
    RunWorkspace(const RunWorkspace&) = delete;
    RunWorkspace& operator=(const RunWorkspace&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }
    // Why it could not be made: "Could not create temp directory. <folder>: <reason>."
    QString errorText() const { return m_error; }

private:
    QString m_path;
    QString m_error;
};

// Removes from `folder` every workspace ("gif_<mode>_XXXXXX") that is a real folder of this user
// (never one reached through a link, never another user's) whose mark names a process that has
// ended. A workspace without a mark is left alone: nothing tells whose it is.
void clearStaleWorkspaces(const QString& folder);

// The name of the mark file inside a workspace.
QString workspaceMarkName();
