// The run's read plan: the verdict it keeps on its storage.
#include "driver/read_plan.h"

#include <gtest/gtest.h>

namespace {

// Reads that queue behind the movie's writes, or behind another program,
// come late now and then; once a run has seen its disk answer as a local
// disk does, it keeps to a local disk's reads.
TEST(SparingReadCost, ALocalDiskStaysLocalThroughAStall) {
  ReadPlan plan;
  for (int i = 0; i < 16; ++i) noteReadTime(plan.times, 4096, 100e3);
  EXPECT_TRUE(costSoFar(plan).quick);
  for (int i = 0; i < 16; ++i) noteReadTime(plan.times, 4096, 2e6);
  EXPECT_FALSE(readCost(plan.times).quick) << "the stall alone looks like slow storage";
  EXPECT_TRUE(costSoFar(plan).quick);
  ReadPlan slow;
  for (int i = 0; i < 16; ++i) noteReadTime(slow.times, 4096, 2e6);
  EXPECT_FALSE(costSoFar(slow).quick);
}

}  // namespace

namespace {

// A disk in the machine is a local disk before any read is timed; reads
// that a busy machine keeps waiting, from the first on, do not make it
// slow storage. Elsewhere the reads' times decide, as before.
TEST(SparingReadCost, ALocalDiskIsToldByItsClassBeforeAnyRead) {
  struct Case {
    StorageClass storage;
    bool quick;
  };
  const Case cases[] = {{StorageClass::LocalDisk, true},
                        {StorageClass::RemovableDisk, false},
                        {StorageClass::NetworkOrFuse, false},
                        {StorageClass::Unknown, false}};
  for (const Case& c : cases) {
    ReadPlan plan;
    knowStorage(plan, c.storage);
    for (int i = 0; i < 64; ++i) noteReadTime(plan.times, 4096, 3e6);
    EXPECT_EQ(costSoFar(plan).quick, c.quick) << static_cast<int>(c.storage);
  }
}

}  // namespace

namespace {

// Once a trial of reading on has asked for what lies ahead, the sparing
// reads of it come from memory in microseconds. They are not timed: slow
// storage stays slow storage, and the reads past it are timed again.
TEST(SparingReadCost, ReadsOfWhatReadingOnFetchedDoNotMakeStorageLocal) {
  ReadPlan plan;
  for (int i = 0; i < 16; ++i) noteRead(plan, 4096, 4096, 2e6, takeFetchedAhead(plan, 0));
  ASSERT_FALSE(costSoFar(plan).quick);
  plan.readOnTo = uint64_t{8} << 20;  // what a trial asked for, the trial over
  for (uint64_t at = 0; at < plan.readOnTo; at += 65536) {
    noteRead(plan, 4096, 4096, 30e3, takeFetchedAhead(plan, at));
  }
  EXPECT_FALSE(costSoFar(plan).quick);
  for (uint64_t at = plan.readOnTo; at < plan.readOnTo + (uint64_t{1} << 20); at += 65536) {
    noteRead(plan, 4096, 4096, 30e3, takeFetchedAhead(plan, at));
  }
  EXPECT_TRUE(costSoFar(plan).quick) << "reads past what was fetched are timed again";
}

}  // namespace
