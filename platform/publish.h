// One way to publish an output: written beside its final name into a
// temporary file of the run's own (a file without a name where the system
// offers one, else a name no user file plausibly has and the folder listing
// never takes), flushed, then put in place and its folder flushed, so that a
// final name only ever holds a complete file that survives a power cut once
// the run says it is done.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file.h"

// An output being written. One that is dropped without being published
// takes its temporary file with it.
struct PendingOutput {
  PendingOutput() = default;
  ~PendingOutput();
  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&& other) noexcept;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Whether a temporary file of this output exists (open, or named).
  bool isBegun() const { return file.isOpen() || !tempPath.empty(); }

  File file;  // open while the output is written
  std::string finalPath;
  std::string tempPath;  // empty while the temporary file has no name
};

// Refused: something at the final name stands in the way (a folder, a
// read-only file) or the folder takes no new file; NameRefused: the file
// system will not hold the final name. Failed: the storage could not create
// the file (full, or an I/O error).
enum class BeginOutcome { Begun, Refused, NameRefused, Failed };
BeginOutcome beginOutput(PendingOutput& output, const std::string& finalPath);

enum class CommitOutcome {
  Published,     // complete under its final name and on the disk
  NotFlushed,    // complete under its final name, but its folder could not be flushed
  WriteFailed,   // the bytes could not be flushed or the file closed; nothing was renamed
  RenameFailed,  // complete, but it could not be put under its final name
  NameRefused,   // complete, but the file system will not hold its final name
  KeptExisting,  // an incomplete output was dropped so as not to replace what stands there
  Interrupted,   // the run was interrupted before any output was put in place
};

// One of a run's outputs on its way to its final name, and how that ended.
struct RunOutput {
  PendingOutput pending;
  // An output known to be incomplete (false) is still published where
  // nothing stands at its name, but never replaces anything.
  bool replaceExisting = true;
  // Set by publishOutputs: whether the output had a temporary file to
  // publish, and if so, what became of it.
  bool entered = false;
  CommitOutcome outcome = CommitOutcome::WriteFailed;
};
// Everything a run publishes: its movie and the repaired copies of its two
// audio files, in that order.
struct RunOutputs {
  RunOutput movie;
  RunOutput copies[2];
};
// The run's last step, for every output that has a temporary file, at
// once: each is flushed under a temporary name; then, unless an
// interruption is pending, each is put under its final name; then folder is
// flushed once. False when an interruption stopped it before the first
// rename: every final name is as it was. The temporary files are gone
// afterwards, whatever the outcomes.
bool publishOutputs(RunOutputs& outputs, const std::string& folder);
// Closes and removes every temporary file of the run; the final names are
// left as they were.
void abandonOutputs(RunOutputs& outputs);
// One output published alone, its own folder flushed.
CommitOutcome commitOutput(PendingOutput& output, bool replaceExisting);
// The record of a run (prorescue-card's summary), published as commitOutput
// publishes, replacing what stands at its name, and even when the run was
// interrupted: it says what was done before the interruption.
CommitOutcome commitRecord(PendingOutput& output);
// Closes and removes the temporary file; the final name is left as it was.
void abandonOutput(PendingOutput& output);
// commitOutput in two halves, for an output that is checked between them
// (an offload's copy, read back from its storage before it is named):
// settleOutput puts its bytes on the disk under a temporary name of the
// run's own (tempPath), closed, or abandons it and says false;
// placeSettledOutput then gives it its final name, replacing what stands
// there, and leaves the folder's flush to the caller (once per folder).
bool settleOutput(PendingOutput& output);
CommitOutcome placeSettledOutput(PendingOutput& output);

// The one form of the run's temporary names: "p_prorescue-", 16 hex digits,
// ".tmp". The second character keeps them out of the listing's inputs.
bool isTemporaryName(const std::string& name);
// Removes the temporary files of killed runs from folder: plain files of
// exactly that form, and only while the caller holds the folder's lock, so
// that none belongs to a run still working.
void removeStaleTemporaries(const std::string& folder);

// A line of the run's, printf's format and arguments: on standard output,
// or added to text when given, for a caller whose standard output is its
// own (prorescue-card, whose summary it is) and which keeps the tool's
// words for its report.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void sayLine(std::string* text, const char* format, ...);

// The line for an output that is complete under its name (given as the user
// knows it) but whose folder could not be flushed; added to text when given.
void printNotFlushed(const std::string& name, std::string* text = nullptr);
// The line for a name the file system will not hold; added to text when given.
void printNameRefused(const std::string& name, std::string* text = nullptr);
