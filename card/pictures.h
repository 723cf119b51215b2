// The report's pictures: three thumbnails of each movie it shows (its
// first, middle and last frame) and a waveform of each WAV file, decoded by
// ffmpeg, the well-kept decoder, run as a child process; nothing here
// decodes a byte itself. ffmpeg is looked for beside prorescue-card first
// (where a Windows user drops it), then on the search path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/report_facts.h"

// Thumbnails are this many pixels wide (twice what the page shows, for print).
constexpr int kThumbnailWidth = 240;

// The frames a thumbnail row shows of a movie of frames frames: the first,
// the middle and the last (fewer when the movie has fewer).
std::vector<uint64_t> thumbnailFrames(uint64_t frames);
// Where frame index starts, in seconds with six decimals, rounded down so
// that a decoder seeking there lands on that frame and not the next.
std::string frameTime(uint64_t index, uint64_t frameDuration, uint32_t timeScale);

// The decoder's arguments for one frame of a movie as a JPEG, and for a
// file's waveform as a PNG; each writes the image to standard output.
std::vector<std::string> thumbnailArguments(const std::string& movie, const std::string& time);
std::vector<std::string> waveformArguments(const std::string& wav);

// Finds the decoder and makes every picture the facts ask for: thumbnails
// of each clip with a movie, a waveform of each WAV. facts.pictures and
// facts.decoder say how it went; an interruption stops it between two
// pictures.
void makePictures(ReportFacts& facts);
