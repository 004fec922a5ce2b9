#pragma once

// How a decoder of our own that stands in for Qt's reader of one format ended.
enum class PictureDecode {
    Done,       // the picture is whole
    NotHandled, // a kind of file left to Qt's reader; the device is where it was
    Cancelled,
    Failed,     // the library refused the data; the message says why
    NoMemory
};
