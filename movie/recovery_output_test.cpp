// The output file under stress: write faults while frames arrive and while
// the movie is finished, real file-size limits, and whatever already sits at
// the output name (a file, links, a stale temporary, a very long name).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "movie/movie_test_util.h"
#include "movie/recovery_context.h"
#include "platform/file.h"
#include "platform/publish.h"

namespace {

using namespace movie_testing;
using testing_support::listNames;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The listing expected once only the published movie remains: no temporary file, no leftovers.
const std::vector<std::string> kOnlyTheMovie = {"r_clip.mov"};
// Has the shape of a temporary name, so tests can check that such a file beside the output is left
// alone and not taken for the movie's own.
const char* const kTemporaryLike = "p_prorescue-0123456789abcdef.tmp";

// Builds a context and creates its movie with default shot values at construction. When a
// CreatedMovie leaves scope, the context's destructor finishes whatever was not finished.
struct CreatedMovie {
  RecoveryContext context;
  explicit CreatedMovie(const std::string& path) {
    setShot(context, {});
    created = createMovieCapturing(context, path).ok;
  }
  // The default false is set before the constructor body runs, so the body's assignment is what
  // remains.
  bool created = false;
};

// Bytes of a refused write take no place in the movie: the next accepted frame is placed where the
// failed one began.
TEST(SampleWrites, AFailedWriteIsNotIndexedAndTheNextFrameTakesItsPlace) {
  TempDir dir;
  const std::string path = dir.file("r_clip.mov");
  CreatedMovie run(path);
  ASSERT_TRUE(run.created);
  const Bytes first = patternFrame(5000, 1), lost = patternFrame(7000, 2),
              second = patternFrame(3000, 3);
  ASSERT_TRUE(appendCapturing(run.context, first).ok);
  setFaultPlan({FaultOp::Write, 1, true});
  std::string printed;
  // Both attempts fall under the fault plan and are refused, each printing one message with no
  // line end.
  for (int i = 0; i < 2; ++i) {
    const Printed refused = appendCapturing(run.context, lost);
    EXPECT_FALSE(refused.ok);
    printed += refused.text;
  }
  clearFaultPlan();
  EXPECT_EQ(printed, "Error write sample!Error write sample!");
  ASSERT_TRUE(appendCapturing(run.context, second).ok);
  ASSERT_EQ(run.context.finishMovie(), MovieFinish::Finished);
  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_EQ(back.samples, (std::vector<Bytes>{first, second}));
  // With a 5000-byte first frame, the second sample starts at kSampleDataOffset + 5000, where the
  // 7000-byte lost frame would have gone.
  EXPECT_EQ(back.track.samples[1].offset, kSampleDataOffset + first.size());
}

// With the limit at offset + 300000 + 20000, frames 0 to 2 fill 300000 bytes. Frames 3 and 4 each
// need 100000 and are refused, giving two messages. The 5000-byte frame and the index then fit
// into the 20000 left.
TEST(SampleWrites, AFileSizeLimitRefusesFramesButKeepsTheOnesTaken) {
  TempDir dir;
  const std::string path = dir.file("r_clip.mov");
  const size_t kFrame = 100000;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 5; ++i) frames.push_back(patternFrame(kFrame, i));
  const Bytes small = patternFrame(5000, 9);
  // Three frames fit, the fourth is cut off midway; the small one and the
  // index still fit after the third.
  const uint64_t limit = kSampleDataOffset + 3 * kFrame + 20000;
  std::string printed;
  // The lambda's result says how it ended: 1 finished, 0 not finished, 2 the movie was never
  // created. The text it prints is gathered into printed.
  const int finished = runWithFileSizeLimit(
      limit,
      [&] {
        CreatedMovie run(path);
        if (!run.created) return 2;
        for (const Bytes& frame : frames)
          run.context.appendFrame(sampleInMemory(frame.data()), kFrame);
        run.context.appendFrame(sampleInMemory(small.data()), static_cast<int32_t>(small.size()));
        return run.context.finishMovie() == MovieFinish::Finished ? 1 : 0;
      },
      printed);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(printed, "Error write sample!Error write sample!");
  EXPECT_EQ(listNames(dir.path), kOnlyTheMovie);
  ReadBack back;
  ASSERT_TRUE(readBack(path, back)) << back.file.error;
  EXPECT_EQ(back.samples, (std::vector<Bytes>{frames[0], frames[1], frames[2], small}));
  // The cut-off bytes past the index are gone.
  const testing_support::Atom& last = back.file.atoms.back();
  // The last atom ends at the file's end, so the partial bytes of the cut-off frame do not trail
  // the index.
  EXPECT_EQ(last.offset + last.size, back.file.bytes.size());
}

// Here only 100 bytes remain after three frames, too few for the index. Finishing fails, and the
// incomplete movie must not appear under any name. Returning 3 separates a refused frame from a
// failed finish.
TEST(FinishMovie, AMovieThatCannotBeWrittenLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("r_clip.mov");
  const size_t kFrame = 100000;
  const Bytes frame = patternFrame(kFrame, 4);
  std::string printed;
  const int finished = runWithFileSizeLimit(
      kSampleDataOffset + 3 * kFrame + 100,
      [&] {
        CreatedMovie run(path);
        if (!run.created) return 2;
        for (int i = 0; i < 3; ++i) {
          if (!isAdded(run.context.appendFrame(sampleInMemory(frame.data()), kFrame))) return 3;
        }
        return run.context.finishMovie() == MovieFinish::Finished ? 1 : 0;
      },
      printed);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(listNames(dir.path).empty());
}

// A fault injected on the first write, close or rename of the finish makes it fail. A second
// finish then does nothing, and no file remains.
TEST(FinishMovie, WriteCloseOrRenameFaultsLeaveNoFile) {
  for (FaultOp op : {FaultOp::Write, FaultOp::Close, FaultOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    CreatedMovie run(dir.file("r_clip.mov"));
    ASSERT_TRUE(run.created);
    ASSERT_TRUE(appendCapturing(run.context, patternFrame(1000, 5)).ok);
    setFaultPlan({op, 1, false});
    const bool finished = run.context.finishMovie() == MovieFinish::Finished;
    clearFaultPlan();
    EXPECT_FALSE(finished);
    // A second finish reports Finished even though the first one failed.
    EXPECT_EQ(run.context.finishMovie(), MovieFinish::Finished) << "a second finish";
    EXPECT_TRUE(listNames(dir.path).empty());
  }
}

// Kinds of entry already at the output name or beside it before the run.
enum class Existing { File, Symlink, HardLink, UsersPartFile, TemporaryNamedLink };

// A file beside the output named like a temporary one is never the movie's
// own: the movie has a temporary file of its own, so such files stay.
TEST(OutputName, WhatSitsThereIsReplacedNeverWrittenThrough) {
  // The old content is far larger than the movie, so the size check at the end shows that none of
  // it survives under the movie's name.
  const Bytes old = patternFrame(300000, 11);
  const Bytes frame = patternFrame(2000, 12);
  for (Existing existing : {Existing::File, Existing::Symlink, Existing::HardLink,
                            Existing::UsersPartFile, Existing::TemporaryNamedLink}) {
    SCOPED_TRACE(static_cast<int>(existing));
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("r_clip.mov");
    const std::string target = elsewhere.file("precious.mov");
    writeFile(target, old);
    switch (existing) {
      case Existing::File:
        writeFile(path, old);
        break;
      case Existing::Symlink:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case Existing::HardLink:
        ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
        break;
      case Existing::UsersPartFile:
        writeFile(path + ".part", old);
        break;
      case Existing::TemporaryNamedLink:
        ASSERT_EQ(::symlink(target.c_str(), dir.file(kTemporaryLike).c_str()), 0);
        break;
    }
    std::vector<std::string> expectedNames = kOnlyTheMovie;
    if (existing == Existing::UsersPartFile) expectedNames.push_back("r_clip.mov.part");
    if (existing == Existing::TemporaryNamedLink)
      expectedNames.insert(expectedNames.begin(), kTemporaryLike);
    {
      CreatedMovie run(path);
      ASSERT_TRUE(run.created);
      ASSERT_TRUE(appendCapturing(run.context, frame).ok);
      // Until it is finished, the movie is not under its final name.
      if (existing == Existing::UsersPartFile || existing == Existing::TemporaryNamedLink) {
        EXPECT_FALSE(testing_support::fileExists(path));
      }
      ASSERT_EQ(run.context.finishMovie(), MovieFinish::Finished);
    }
    // The link's target keeps its bytes: the entry at the path was replaced, not written through.
    EXPECT_EQ(readFile(target), old);
    if (existing == Existing::UsersPartFile) {
      EXPECT_EQ(readFile(path + ".part"), old);
    }
    EXPECT_EQ(listNames(dir.path), expectedNames);
    struct stat info;
    // lstat does not follow links, so S_ISREG proves a regular file now stands where a symlink
    // stood.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    ReadBack back;
    ASSERT_TRUE(readBack(path, back)) << back.file.error;
    EXPECT_EQ(back.samples, std::vector<Bytes>{frame});
    // A bound far below the old 300000 bytes, showing the movie holds only its own frame and
    // index.
    EXPECT_LT(back.file.bytes.size(), 4000u);
  }
}

// Where the system has files without a name, the movie is one until it is
// published; elsewhere it has a short name of the run's own.
TEST(OutputName, ALongNameIsWrittenThroughAShortTemporaryName) {
  for (const TemporaryRoad road : {TemporaryRoad::Nameless, TemporaryRoad::Named}) {
    SCOPED_TRACE(road == TemporaryRoad::Named ? "named" : "nameless");
    TempDir dir;
    setTemporaryRoad(road);
    // "r_" (2) + 249 + ".mov" (4) makes 255 bytes, the usual limit for a single name. A temporary
    // built by lengthening this name could not exist.
    const std::string name = "r_" + std::string(249, 'n') + ".mov";  // 255 bytes
    CreatedMovie run(dir.file(name));
    ASSERT_TRUE(run.created);
    const std::vector<std::string> during = listNames(dir.path);
    // On the named road exactly one entry exists while writing, and it has the temporary shape. On
    // the nameless road the folder shows nothing until the movie is published.
    if (road == TemporaryRoad::Named) {
      ASSERT_EQ(during.size(), 1u);
      EXPECT_TRUE(isTemporaryName(during[0])) << during[0];
    } else {
      EXPECT_TRUE(during.empty());
    }
    ASSERT_EQ(run.context.finishMovie(), MovieFinish::Finished);
    // Resets the road so later tests are not left on the named one.
    setTemporaryRoad(TemporaryRoad::Nameless);
    EXPECT_EQ(listNames(dir.path), std::vector<std::string>{name});
  }
}

}  // namespace
