#pragma once

#include <atomic>

// Lets another thread watch a run and stop it. The run's workers write the progress and read the
// cancel flag; the window reads the progress on a timer and sets the flag from its Cancel button.
// Everything is atomic, so no lock is held and no callback crosses threads.
class RunControl
{
public:
    enum class Stage { Preparing, DrawingFrames, WritingGif };

    void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }

    void setStage(Stage stage) { m_stage.store(stage); }
    Stage stage() const { return m_stage.load(); }

    void setFrameTotal(int total) { m_total.store(total); }
    int frameTotal() const { return m_total.load(); }

    void frameDone() { m_done.fetch_add(1); }
    int framesDone() const { return m_done.load(); }

private:
    std::atomic<bool> m_cancelled{false};
    std::atomic<Stage> m_stage{Stage::Preparing};
    std::atomic<int> m_total{0};
    std::atomic<int> m_done{0};
};

// The text a cancelled run leaves as its reason; the window shows it as a status, not an error.
inline const char* cancelledRunText()
{
    return "Cancelled.";
}
