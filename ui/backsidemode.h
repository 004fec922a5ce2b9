#pragma once

// Whether and how the back face of the card is simulated from the front picture when no back
// picture of its own is used. Stored under "backfaceMode" as its integer value.
enum class BacksideMode {
    Off = 0,
    Normal = 1,     // simulated back face
    UpsideDown = 2, // simulated back face, turned by 180 degrees during the flip
};
