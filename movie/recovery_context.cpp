// The movie half of the run's context: creating the output movie step by
// step with each step's message, appending frames, and finishing the file.
#include "movie/recovery_context.h"

#include <cstdio>
#include <exception>

#include "platform/publish.h"

namespace {

bool fail(const char* message) {
  std::fputs(message, stdout);
  return false;
}

}  // namespace

RecoveryContext::RecoveryContext() = default;

RecoveryContext::~RecoveryContext() {
  // While an exception unwinds the run, how far the movie got is not known:
  // its file is dropped unwritten rather than published.
  if (std::uncaught_exceptions() > 0) abandonOutput(output.file);
  finishMovie();
}

bool RecoveryContext::readRecordingMeta() {
  return ::readRecordingMeta(meta);
}

// The file is made first. A step after it that fails leaves the movie with
// what was made before it (no track; a track without media; a media whose
// description is blank), which readers still open once it is finished.
bool RecoveryContext::createMovie(const std::string& path) {
  const ShotInfo& shot = meta.shot;
  MovieSetup setup;
  setup.timeBase = chooseTimeBase(shot.frameRate());
  setup.trackSize = chooseTrackSize(shot.width(), shot.height(), shot.flags());
  setup.codec = findCodec(shot.codecId());
  switch (openMovie(output, path, setup)) {
    case OpenOutcome::Opened:
      break;
    case OpenOutcome::Unnamed:
      std::printf("Failed to create new data: %s!", path.c_str());
      return false;
    case OpenOutcome::NameRefused:
      // The run's own line says why, ahead of the writer's, which has no line end.
      printNameRefused(splitPath(path).name);
      return fail("Failed to create new movie!");
    case OpenOutcome::Failed:
      return fail("Failed to create new movie!");
  }
  if (!hasTrack(output)) return fail("Failed to create movie track!");
  if (!hasMedia(output)) return fail("unexpected media state!\n");
  if (setup.codec == nullptr) {
    std::printf("unsupported codec %d\n", static_cast<int>(shot.codecId()));
    return false;
  }
  output.editsOpen = true;
  return true;
}

SampleAdd RecoveryContext::appendFrame(const SampleSource& from, int32_t size) {
  const SampleAdd added =
      size > 0 ? addSample(output, from, static_cast<uint32_t>(size)) : SampleAdd::Refused;
  if (added == SampleAdd::Refused) fail("Error write sample!");
  return added;
}

bool RecoveryContext::appendRun(File& source, const SampleRun& run, const uint8_t* head,
                                const uint8_t* tail) {
  return addRun(output, source, run, head, tail);
}

SourceReads RecoveryContext::sourceReads() const {
  return ::sourceReads(output);
}

bool RecoveryContext::extendRun(SampleRun& run, uint64_t sourceOffset, uint32_t size) const {
  return ::extendRun(output, run, sourceOffset, size);
}

RunSplit RecoveryContext::splitRun(const SampleRun& run) const {
  return runSplit(output, run);
}

void RecoveryContext::dropMovie() {
  abandonOutput(output.file);
}

MovieFinish RecoveryContext::finishMovie(bool complete, PendingOutput* written) {
  return ::finishMovie(output, complete, written);
}
