// What prorescue promises to those who run it: its exit codes, what each
// says about the outputs, and the few lines whose form a reader may rely on.
// The tool returns these codes; prorescue-card words its summary from the
// same facts and reads the same lines, so the two cannot drift apart.
#pragma once

#include <cstddef>

enum ExitCode : int {
  kExitRecovered = 0,
  kExitMetaFailed = 1,
  kExitListingFailed = 2,
  kExitNoMovie = 3,
  kExitMovieFailed = 4,
  kExitSourceUnreadable = 5,
  kExitNoFrame = 6,
  kExitLinesLost = 7,
  kExitSourceChanged = 8,
  kExitWindowSeekFailed = 13,
  kExitFrameSeekFailed = 15,
  // 128 + the signal of an interruption (see platform/interruption.h).
  kExitHungUp = 129,
  kExitInterrupted = 130,
  kExitTerminated = 143,
};

// What one exit code says about a run.
struct ExitFacts {
  bool known = false;           // a code of the tool's at all
  bool publishesMovie = false;  // a movie of this run was put under its r_ name
  bool repairsAudio = false;    // the audio files were repaired
  const char* words = "";       // the result, as prorescue-card's summary says it
};

// Every code is named here: a new one that is not fails the build (-Wswitch)
// rather than reaching a summary as a bare number.
constexpr ExitFacts exitFacts(int code) {
  switch (static_cast<ExitCode>(code)) {
    case kExitRecovered:
      return {true, true, true, "recovered"};
    case kExitMetaFailed:
      return {true, false, false, "metadata unusable"};
    case kExitListingFailed:
      return {true, false, false, "folder could not be listed"};
    case kExitNoMovie:
      return {true, false, false, "no .mov"};
    case kExitMovieFailed:
      return {true, false, false, "could not finish"};
    case kExitSourceUnreadable:
      return {true, true, true, "recovered with gaps"};
    case kExitNoFrame:
      return {true, false, true, "no frame found"};
    case kExitLinesLost:
      return {true, true, true, "recovered, lines lost"};
    case kExitSourceChanged:
      return {true, false, true, "source changed while read (still being copied?)"};
    case kExitWindowSeekFailed:
    case kExitFrameSeekFailed:
      return {true, true, false, "source seek failed"};
    case kExitHungUp:
    case kExitInterrupted:
    case kExitTerminated:
      return {true, false, false, "interrupted"};
  }
  return {};
}

// The lines a reader of the tool's standard output may parse, as the tool
// prints them (each ends with "\n" unless said otherwise). The frame line
// is "SIZE @ OFFSET": a signed 32-bit size, an unsigned 64-bit offset.
constexpr char kFrameLineSeparator[] = " @ ";
constexpr char kCameraFramesLine[] = "max frame number = ";  // then the count
constexpr char kEndOfSourceLine[] = "reach end of file!";
// "unable to read source at X, N bytes skipped" and the same with "frame".
constexpr char kUnreadablePrefix[] = "unable to read ";
constexpr char kUnreadableSkipped[] = " bytes skipped";

// Said without a line end: the next line runs on after it.
constexpr char kSampleNotWrittenLine[] = "Error write sample!";

// Lines that tell why a run could not finish, for the advice that follows
// from the cause. Some of them end without a line end and the next line
// runs on after them, so each is looked for anywhere in a line.
enum class ToolCause {
  None,
  SourceUnopenable,  // the movie could not be opened
  OutputNotMade,     // the new movie could not be made (a folder that takes no file)
  SampleNotWritten,  // a frame could not be written
  MovieNotFinished,  // the movie could not be finished or put in place
  DiskFull,
  FileTooLarge,  // the largest file the file system allows
  NameRefused,   // the file system refuses the output's name
  AudioNotWritten,
  EarlierKept,     // a complete movie of an earlier run was kept
  NotFlushed,      // complete, but its folder could not be flushed
  AnotherRun,      // another run holds the folder
  SourceChanging,  // the movie changed while it was read
};

struct CauseLine {
  const char* text;
  ToolCause cause;
};
// Later causes in a run outweigh earlier ones, and within a line the first
// match in this order wins: the disk being full explains the frames and the
// movie that could not be written.
constexpr CauseLine kCauseLines[] = {
    {"unable to open source!", ToolCause::SourceUnopenable},
    {"another prorescue run is working in this folder", ToolCause::AnotherRun},
    {"the disk is full: ", ToolCause::DiskFull},
    {"the movie reached the largest file allowed here", ToolCause::FileTooLarge},
    {": the file system refuses this name", ToolCause::NameRefused},
    {"Failed to create new data: ", ToolCause::OutputNotMade},
    {"Failed to create new movie!", ToolCause::OutputNotMade},
    {"Failed to create movie track!", ToolCause::OutputNotMade},
    {"unexpected media state!", ToolCause::OutputNotMade},
    {kSampleNotWrittenLine, ToolCause::SampleNotWritten},
    {"Failed to write movie file!", ToolCause::MovieNotFinished},
    {"unable to write file r_", ToolCause::AudioNotWritten},
    {"error writing file r_", ToolCause::AudioNotWritten},
    {" already exists and was kept: ", ToolCause::EarlierKept},
    {" is complete, but its folder could not be flushed", ToolCause::NotFlushed},
    {" changed while it was read ", ToolCause::SourceChanging},
};
constexpr size_t kCauseLineCount = sizeof kCauseLines / sizeof kCauseLines[0];
