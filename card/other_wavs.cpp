// The tool's lines for these files go into the report, not onto standard
// output: that is the summary's, and the tool's log is its own lines alone.
#include "card/other_wavs.h"

#include "audio/wav.h"
#include "platform/file.h"
#include "platform/interruption.h"

void repairOtherWavs(const ClipFolder& clip, ClipReport& report) {
  report.wavRepairs.assign(report.wavNames.size(), WavRepair());
  if (!repairsAudio(report.exitCode)) return;
  // Two runs in one folder would publish over each other's copies.
  FolderLock lock;
  const bool busy = lockFolder(lock, clip.path) == FolderLockOutcome::HeldByAnotherRun;
  for (size_t i = 0; i < report.wavNames.size(); ++i) {
    const std::string& name = report.wavNames[i];
    if (name == clip.firstWavName || name == clip.secondWavName) continue;
    WavRepair& repair = report.wavRepairs[i];
    if (busy) {
      repair.folderBusy = true;
      continue;
    }
    repair.tried = true;
    if (pendingInterruption() != 0) {
      repair.outcome = WavOutcome::Interrupted;
      continue;
    }
    repair.outcome = repairWavIn(clip.path, name, repair.lines);
  }
}
