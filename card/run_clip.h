// One clip's rescue: the tool run as a child in the folder, its lines into
// the log byte for byte and through the progress display, and what the
// movies and audio files it left say afterwards.
#pragma once

#include <string>

#include "card/clip_finder.h"
#include "card/progress.h"
#include "card/summary.h"

// The prefix of the log's name: its second character '_' keeps it out of
// the tool's listing, and it never has the form of the tool's temporaries.
constexpr char kLogPrefix[] = "l_prorescue-card-";

// Runs tool in clip.path (the card's folder, or its copy) and fills report
// in from the run (report.wavNames must list the folder's WAV files).
// progress shows where it is.
void runClip(const ClipFolder& clip, const std::string& tool, ProgressState& progress,
             ClipReport& report);

// Which WAV files of the folder are repaired after a run that ended with
// report.exitCode: those with a repaired copy of their length (only the
// header is new); of those the tool's listing does not take, only those
// report.wavRepairs says were repaired, when it says anything.
void countRepairedAudio(const ClipFolder& clip, ClipReport& report);
