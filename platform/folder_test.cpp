// The front door's folder calls through the file door's fault plan: each
// call meets the kind of fault that stands for its own failure, and that
// kind only, and then answers as when the system's call fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

const char* accessName(FolderAccess access) {
  switch (access) {
    case FolderAccess::Writable:
      return "writable";
    case FolderAccess::ReadOnly:
      return "read-only";
    case FolderAccess::Missing:
      return "missing";
  }
  return "";
}

const char* createName(CreateOutcome outcome) {
  switch (outcome) {
    case CreateOutcome::Created:
      return "created";
    case CreateOutcome::NameTaken:
      return "name taken";
    case CreateOutcome::Refused:
      return "refused";
    case CreateOutcome::Failed:
      return "failed";
  }
  return "";
}

// One call on the folder dir holds, with what it answers in words, so that
// every call fits one table. n tells the calls of one test apart.
using FolderCall = std::function<std::string(const std::string& dir, int n)>;

struct FolderFaultCase {
  const char* call;
  FaultOp kind;
  FolderCall run;
  std::string answered;  // without a fault, or with one of another kind
  std::string faulted;   // with a fault of its own kind
};

std::string sizeAnswer(const std::string& path) {
  uint64_t size = 99;  // left alone when the size cannot be had
  const bool known = fileSize(path, size);
  return std::string(known ? "known " : "unknown ") + std::to_string(size);
}

const FolderFaultCase kFolderFaults[] = {
    {"folderAccess", FaultOp::Inspect,
     [](const std::string& dir, int) { return accessName(folderAccess(dir)); }, "writable",
     "missing"},
    {"fileSize", FaultOp::Inspect,
     [](const std::string& dir, int) { return sizeAnswer(dir + "/clip.mov"); }, "known 5",
     "unknown 99"},
    {"absolutePath", FaultOp::Inspect,
     [](const std::string& dir, int) {
       const std::string path = dir + "/sub/../clip.mov";
       const std::string absolute = absolutePath(path);
       return absolute == path ? "unchanged"
                               : "resolved to " + absolute.substr(absolute.rfind('/'));
     },
     "resolved to /clip.mov", "unchanged"},
    // A folder left behind by a failed make would read as created.
    {"makeFolder", FaultOp::Create,
     [](const std::string& dir, int n) {
       const std::string path = dir + "/new" + std::to_string(n);
       const std::string made = createName(makeFolder(path));
       // Looked at past the file door, which counts looks of its own.
       return made + (fileExists(path) ? ", there" : ", not there");
     },
     "created, there", "failed, not there"},
    {"examineEntry", FaultOp::Examine,
     [](const std::string& dir, int) {
       EntryFacts facts;
       const bool known = examineEntry(dir + "/clip.mov", facts);
       return std::string(known ? "known " : "unknown ") + std::to_string(facts.size);
     },
     "known 5", "unknown 0"},
    {"removeEmptyFolder", FaultOp::Remove,
     [](const std::string& dir, int n) {
       const std::string empty = dir + "/empty" + std::to_string(n);
       runShell("mkdir " + shellQuote(empty));
       const bool removed = removeEmptyFolder(empty);
       return std::string(removed ? "removed" : "kept") +
              (fileExists(empty) ? ", there" : ", not there");
     },
     "removed, not there", "kept, there"},
};

TEST(FolderDoor, EachFolderCallFailsByItsOwnKindOfFaultAndByNoOther) {
  for (const FolderFaultCase& c : kFolderFaults) {
    SCOPED_TRACE(c.call);
    TempDir dir;
    writeText(dir.file("clip.mov"), "12345");
    runShell("mkdir " + shellQuote(dir.file("sub")));
    int n = 0;
    EXPECT_EQ(c.run(dir.path, ++n), c.answered);
    {
      FaultPlanScope faults({c.kind, 1, false});
      EXPECT_EQ(c.run(dir.path, ++n), c.faulted);
      EXPECT_EQ(faultCount(c.kind), 1u) << "one call, one operation of its kind";
      EXPECT_EQ(c.run(dir.path, ++n), c.answered) << "the fault was for the first call only";
    }
    for (const FaultOp other : kFaultOps) {
      if (other == c.kind) continue;
      SCOPED_TRACE("a fault of kind " + std::to_string(static_cast<int>(other)));
      FaultPlanScope faults({other, 1, true});
      EXPECT_EQ(c.run(dir.path, ++n), c.answered);
    }
  }
}

// Only an empty folder goes: one that holds anything stays as it was.
TEST(FolderDoor, AFolderThatHoldsAnythingIsNotRemoved) {
  TempDir dir;
  runShell("mkdir " + shellQuote(dir.file("full")));
  writeText(dir.file("full/kept"), "kept");
  EXPECT_FALSE(removeEmptyFolder(dir.file("full")));
  EXPECT_EQ(readFile(dir.file("full/kept")), Bytes({'k', 'e', 'p', 't'}));
}

}  // namespace
