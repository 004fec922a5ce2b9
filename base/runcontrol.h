#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>

// Lets another thread watch a run and stop it. The run's workers write the progress and read the
// cancel flag; the window reads the progress on a timer and sets the flag from its Cancel button.
// Everything is atomic, so no lock is held and no callback crosses threads.
class RunControl
{
public:
    // DrawingFrames and WritingGif are the ImageMagick encoder's two stages (frame files, then
    // ImageMagick's assembly); the built-in encoders draw, encode and write each frame at once, in
    // the one stage Encoding, whose frames done are frames written into the file.
    enum class Stage { Preparing, DrawingFrames, WritingGif, Encoding };

    void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }
    // The flag itself, for work that watches a plain atomic flag (the size estimates).
    const std::atomic<bool>* cancelledFlag() const { return &m_cancelled; }

    void setStage(Stage stage)
    {
        m_stageStarted[int(stage)].store(now());
        m_stage.store(stage);
    }
    Stage stage() const { return m_stage.load(); }
    // When `stage` began on the steady clock (now()), or 0 while it has not been reached; what a
    // caller reports as the time each stage took.
    std::int64_t stageStarted(Stage stage) const { return m_stageStarted[int(stage)].load(); }

    void setFrameTotal(int total) { m_total.store(total); }
    int frameTotal() const { return m_total.load(); }

    // The name of the format being written, for the progress text ("Writing WebP: 40 of 150"):
    // a string that lives as long as the program (a literal).
    void setFormatName(const char* name) { m_formatName.store(name); }
    QString formatName() const { return QString::fromLatin1(m_formatName.load()); }

    void frameDone()
    {
        if (m_done.fetch_add(1) == 0)
            m_firstFrameDone.store(now());
    }
    // When the first frame was done (0 before): with the built-in encoders, what comes before it
    // is the encoder's set-up (choosing the GIF's palette).
    std::int64_t firstFrameDone() const { return m_firstFrameDone.load(); }
    int framesDone() const { return m_done.load(); }
    // A new pass over the frames begins (another try at a size limit): the count starts again.
    void restartFrames() { m_done.store(0); }

    // The quality a size limit chose for the file written; -1 while none was chosen.
    void setChosenQuality(int quality) { m_chosenQuality.store(quality); }
    int chosenQuality() const { return m_chosenQuality.load(); }

    // Worker time (nanoseconds, summed over the workers) the frame pipeline spent drawing frames
    // and writing frame files (with the built-in encoders: encoding them): the two overlap in
    // wall time, so only their sums tell them apart.
    void addDrawingTime(std::int64_t ns) { m_drawingNs.fetch_add(ns); }
    void addWritingTime(std::int64_t ns) { m_writingNs.fetch_add(ns); }
    std::int64_t drawingTime() const { return m_drawingNs.load(); }
    std::int64_t writingTime() const { return m_writingNs.load(); }

    // Nanoseconds on the steady clock.
    static std::int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    std::atomic<bool> m_cancelled{false};
    std::atomic<Stage> m_stage{Stage::Preparing};
    std::atomic<const char*> m_formatName{"GIF"};
    std::atomic<int> m_total{0};
    std::atomic<int> m_done{0};
    std::atomic<int> m_chosenQuality{-1};
    std::atomic<std::int64_t> m_stageStarted[4] = {{0}, {0}, {0}, {0}};
    std::atomic<std::int64_t> m_firstFrameDone{0};
    std::atomic<std::int64_t> m_drawingNs{0};
    std::atomic<std::int64_t> m_writingNs{0};
};

// Whether the cancel flag of a run, a preview or an estimate is set; no flag is never cancelled.
// The long steps of preparing pictures look at it between row blocks.
inline bool isCancelled(const std::atomic<bool>* flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

// The text a cancelled run leaves as its reason; the window shows it as a status, not an error.
inline const char* cancelledRunText()
{
    return "Cancelled.";
}
