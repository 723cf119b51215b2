// The facts a report of the card's rescue shows, in one plain record that
// the run fills once it has ended: what the summary knows of each folder,
// the movie's own figures, the copies and their hashes under --to, the
// pictures when a decoder made them, and the one-line verdict. The page
// (report_page.h) only shows it; the pictures (pictures.h) are added to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/movie_shape.h"
#include "card/offload.h"
#include "card/summary.h"

// A picture of the report, made by the decoder, or why there is none.
enum class PictureState {
  NotMade,  // not asked for, or no decoder
  Made,     // bytes hold the image
  Failed,   // the decoder could not make it (an unreadable file, or no frame there)
};
struct Picture {
  PictureState state = PictureState::NotMade;
  std::string mimeType;  // "image/jpeg" or "image/png"
  std::string bytes;
  std::string alt;      // what it shows, in words that are safe to show
  std::string caption;  // the same, shorter, beside it on the page
};

// Whether a copy read back from its destination's storage matched the card.
// NotGiven is the empty state: nothing was recorded (no --to, or a run that
// does not read its copies back file by file), and the page says nothing.
enum class Verification {
  NotGiven,
  Matches,      // every byte read back and hashed again agrees with the card
  Differs,      // a byte read back differs: the copy is not to be trusted
  NotReadBack,  // the copy was made but not read back (an interrupted run)
};

// One file of a clip in one destination: its hash as read from the card,
// and whether the copy read back from the destination's storage matched.
struct FileHash {
  std::string name;
  uint64_t size = 0;
  std::string kind;  // "xxh64", "xxh3", "xxh128", "md5", "sha1", "c4"
  std::string hash;  // as the hash list writes it
  Verification verification = Verification::NotGiven;
};

// A clip's copy in one destination (--to).
struct CopyCheck {
  std::string where;  // the copy's folder
  Verification verification = Verification::NotGiven;
  std::string words;            // what became of it
  std::vector<FileHash> files;  // empty when the run recorded no hashes
};

struct WavFacts {
  std::string name;
  bool repaired = false;
  std::string path;  // the file its waveform is drawn from: the repaired copy when there is one
  Picture waveform;
};

struct ClipFacts {
  std::string folder;  // as found under the path given
  std::string result;  // the summary's words
  bool complete = false;
  // The movie the figures and thumbnails are of (an intact clip's own, or
  // the rescued r_ movie), "" when there is none.
  std::string moviePath;
  std::string movieName;
  bool framesKnown = false;
  uint64_t frames = 0;        // a reader gets from the movie
  int64_t cameraFrames = -1;  // the camera counted, -1 when unknown
  MovieFacts movie;
  bool audioShown = false;  // whether "repaired of present" means anything here
  unsigned wavsRepaired = 0;
  std::vector<WavFacts> wavs;
  std::vector<CopyCheck> copies;
  std::string log;
  // The summary's lines, already safe to show (names in them as visibleText
  // gives them): about this folder, and what to do about it.
  std::vector<std::string> notes;
  std::vector<std::string> advice;
  std::vector<Picture> thumbnails;  // first, middle and last frame, once asked for
};

struct DestinationFacts {
  std::string path;
  std::string words;  // what is safe there
  // The destination as a whole: Matches only when every file of every clip
  // copied there was read back and matched. NotGiven shows nothing.
  Verification verification = Verification::NotGiven;
  std::string hashList;  // the hash list written there, "" when none
};

enum class PicturesOutcome {
  NotAsked,     // none were made yet
  Made,         // the decoder ran for every picture (each may still have failed)
  NoDecoder,    // ffmpeg was not found, or would not run
  Interrupted,  // the run was interrupted before all were made
};

struct ReportFacts {
  std::string version;
  std::string made;  // local date and time, with the offset from UTC
  std::string host;
  std::vector<std::string> paths;
  std::vector<DestinationFacts> destinations;
  std::vector<ClipFacts> clips;
  std::vector<std::string> attention;  // "folder: note", as the summary's lines
  std::vector<std::string> advice;     // "folder: what to do", each piece once
  std::string verdict;                 // one line a person can act on
  bool allComplete = false;
  int exitCode = 0;
  PicturesOutcome pictures = PicturesOutcome::NotAsked;
  std::string decoder;  // the decoder's own version line, or why there is none
};

// The record of a run that has ended: its rows (as the summary has them),
// the paths given, and the verdict as the exit code says it. The movies'
// own figures are read here; no picture is made.
ReportFacts reportFacts(const std::vector<ClipReport>& reports,
                        const std::vector<std::string>& paths, bool allComplete, int exitCode);
// Under --to: each destination of each card (what is safe there, its
// read-back, its ASC MHL history), each row's copied files with their
// hashes and read-back (cardOf[i] is the card of reports[i]), and the
// offload's verdict lines in place of the clips' verdict.
void addOffloadFacts(ReportFacts& facts, const std::vector<ClipReport>& reports,
                     const std::vector<CardOffload>& cards, const std::vector<size_t>& cardOf,
                     const std::string& verdict);
