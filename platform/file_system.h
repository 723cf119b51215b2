// The few calls each platform provides beneath the portable file layer
// (file.cpp and folder.cpp): one system call each, in the platform's own
// terms, with no loops, no argument checks and no fault hooks; the portable
// layer adds those once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace system_calls {

constexpr int kNoFile = -1;

// A descriptor for a regular file, or kNoFile: a folder, FIFO or device is
// refused without blocking. failed says the storage failed rather than refused.
int openRegularForReading(const std::string& path, bool& failed);
// Creates path, which must not exist, for writing; never through a link.
CreateOutcome createExclusive(const std::string& path, int& fd);
// A file without a name in folder, open for reading and writing, or kNoFile
// where the system or the file system has none, or could not name one.
int createNameless(const std::string& folder);
// Gives the nameless file fd its first name.
LinkOutcome linkNameless(int fd, const std::string& path);
// Bytes read (0 at the end of the file), or -1 on an error.
int64_t readSome(int fd, void* into, size_t count);
// Bytes read at offset (0 at the end of the file), or -1 on an error.
int64_t readSomeAt(int fd, void* into, size_t count, uint64_t offset);
// Hints, whose failure changes nothing: read-ahead off (scattered) or on,
// and a range read ahead.
void adviseScattered(int fd, bool scattered);
void prefetch(int fd, uint64_t offset, uint64_t count);
// Bytes written at offset, or -1 on an error.
int64_t writeSomeAt(int fd, const void* data, size_t count, uint64_t offset);
bool seekTo(int fd, uint64_t position);
bool seekToEnd(int fd, uint64_t& position);
bool setLength(int fd, uint64_t length);
bool lengthOf(int fd, uint64_t& length);
bool identifyOpen(int fd, FileIdentity& identity);
bool identifyPath(const std::string& path, FileIdentity& identity);
// The file's facts (EntryFacts), its times in the system's own unit as
// FileIdentity::modified is.
bool examinePath(const std::string& path, EntryFacts& facts);
// The platform's strongest meaning of "on the storage".
bool flushToStorage(int fd);
bool closeFile(int fd);
// The file system's preferred block size for fd, or 0 when unknown.
uint64_t blockSizeOf(int fd);
// Whether fd's file system can share blocks between files (or copy on the
// server), so that a kernel copy of whole blocks costs no bytes.
bool sharesBlocks(int fd);
// What holds fd's file: on Linux a few looks at /proc and /sys
// (storage_posix.cpp), elsewhere Unknown.
StorageClass storageClassOf(int fd);
// Bytes copied inside the kernel (0: the source ended), or -1 on an error;
// refused says the system cannot copy between these files at all.
int64_t copySome(int from, uint64_t fromOffset, int to, uint64_t toOffset, size_t count,
                 bool& refused);
RenameOutcome renameOver(const std::string& from, const std::string& to);
// Right after a call on fd failed: whether it failed for want of room, and why.
RoomShortage roomShortageOfLastError(int fd);
// handle is the lock's, to be given back to unlockFolder.
FolderLockOutcome lockFolder(const std::string& folder, int64_t& handle);
void unlockFolder(int64_t handle);
// Differs between processes running at the same time.
uint64_t processId();
// Removes the file at path (never a folder).
bool removeEntry(const std::string& path);
// Removes the folder at path only if it is empty.
bool removeEmptyFolderEntry(const std::string& path);
// What stands at path, without following a link there.
EntryInfo inspectPath(const std::string& path);
// Whether path is a folder, a link there followed.
bool isFolderPath(const std::string& path);
bool flushFolderEntries(const std::string& folder);
// What may be done in folder, as the user running us may do it.
FolderAccess accessOfFolder(const std::string& folder);
// Makes the one folder path; its parent must exist.
CreateOutcome createFolder(const std::string& path);
// path made absolute, links resolved where the system does; false when it
// cannot be had.
bool absoluteForm(const std::string& path, std::string& absolute);
// The size of the plain file at path, a link there followed.
bool sizeAtPath(const std::string& path, uint64_t& size);
// The volume path lies on (see describeVolume); false when path cannot be
// looked at.
bool volumeOf(const std::string& path, VolumeInfo& volume);

// A descriptor that reads the file fd holds (else, with fd kNoFile or where
// the system cannot reopen it, the file at path) from the storage rather
// than from the system's cache, or kNoFile. direct: its reads bypass the
// cache and must be aligned (kStorageReadAlignment); else the file's
// cached pages were dropped and plain reads reach the storage.
int openPastCache(int fd, const std::string& path, bool& direct);
// One read on such a descriptor at offset: bytes read (0 at the end of the
// file), or -1 on an error.
int64_t readPastCache(int fd, void* into, size_t count, uint64_t offset);

// Sets fd's last modification time, in nanoseconds since 1970 UTC.
bool setModifiedTime(int fd, int64_t nanosecondsSinceEpoch);
// FileIdentity::modified in nanoseconds since 1970 UTC.
int64_t nanosecondsSinceEpoch(int64_t modified);

// An open listing of a folder, in the platform's own terms.
struct FolderListing;
enum class ListingRead { Entry, End, Failed };
// Null when the folder cannot be opened for listing.
FolderListing* openListing(const std::string& folder);
// The next entry's name, valid until the next call; End once every entry
// was read; Failed when reading the listing failed (an I/O error), which is
// not its end.
ListingRead readListing(FolderListing* listing, const char*& name);
// Releases the listing; false when the system reports that closing failed.
bool closeListing(FolderListing* listing);

}  // namespace system_calls
