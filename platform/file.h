// The one narrow door to the file system. Every open, read, write, seek,
// rename and close, and every look at or change to a folder, of the tool
// and of its front door goes through here, so that 64-bit positions, binary
// mode, short reads and injected faults are handled in one place: file.cpp
// and folder.cpp, over the few calls each platform provides (file_system.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/storage.h"
#include "platform/testing.h"

#ifndef _WIN32
#include <sys/types.h>
// A recording runs to hundreds of gigabytes: a build whose file offsets wrap
// at 2 GiB would misplace every frame past that point.
static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");
#endif

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
constexpr const char* kFolderSeparators = "\\/";
#else
constexpr char kPathSeparator = '/';
constexpr const char* kFolderSeparators = "/";
#endif

struct ReadResult {
  size_t count = 0;     // bytes delivered; fewer than asked means the file ended or failed
  bool failed = false;  // an I/O error, as opposed to the plain end of the file
};

// Why writes into a file failed for want of room: the disk (or the quota)
// is full, or the file reached the largest size the file system or the
// system lets it have (4 GiB on FAT32, a file-size limit).
enum class RoomShortage { None, DiskFull, FileTooLarge };

// NameTaken: something already stands at the name (the caller may pick another).
enum class CreateOutcome { Created, NameTaken, Refused, Failed };
enum class CopyOutcome { Copied, Unsupported, Failed };
// Unsupported: this system or file system cannot give a nameless file a name.
enum class LinkOutcome { Linked, NameTaken, Unsupported, Failed };

// How a file is about to be read, for the kernel's read-ahead.
enum class ReadPattern { Sequential, Scattered };

// ZFS records run to 1 MiB; larger blocks are not worth placing samples by.
constexpr uint32_t kLargestSharedBlock = 1024 * 1024;

// Which file a name or descriptor stands for, and its state: a copy still
// growing, or a new copy renamed over the old, shows as a change in one of
// these between two looks.
struct FileIdentity {
  uint64_t device = 0;  // the volume (its serial number on Windows)
  uint64_t fileId = 0;  // the inode, or the file index on Windows
  uint64_t size = 0;
  int64_t modified = 0;  // the last modification, in the system's finest unit
  bool operator==(const FileIdentity& other) const {
    return device == other.device && fileId == other.fileId && size == other.size &&
           modified == other.modified;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// How a copy of a range between two files ended. Read errors and write
// errors are told apart, so that the caller can say which file failed.
enum class RangeCopy { Copied, ReadFailed, SourceEnded, WriteFailed, Interrupted };

// How bytes go into one target file: inside the kernel while the system
// can copy between the files (off for good once it says it cannot), else
// through a buffer. block is the target's shared block where its file
// system shares blocks, else 0, asked once for the whole road.
struct CopyRoad {
  bool kernel = true;
  uint32_t block = 0;
  uint64_t bufferedBytes = 0;  // carried through a buffer so far
};

// Where the bytes go when the kernel cannot carry them; none (null) is the
// file layer's own buffer of a megabyte. With none at all (noCopyBuffer)
// the copy is the kernel's or nothing.
struct CopyBuffer {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  bool none = false;
};
inline CopyBuffer noCopyBuffer() {
  CopyBuffer buffer;
  buffer.none = true;
  return buffer;
}

struct StorageReader;

struct File {
  File() = default;
  ~File();  // closes a descriptor still open, ignoring the result
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Regular files only: a folder, FIFO or device is refused rather than
  // read, so an odd entry can never block or be taken for footage.
  // failed, when given, tells an open the storage failed (an I/O error) from
  // one refused because the file is missing, not a regular file or not ours
  // to read.
  bool openForReading(const std::string& path, bool* failed = nullptr);
  // Creates a file that must not exist yet, for writing; never follows a link.
  // Something standing in the way (a folder, a name the folder cannot hold,
  // no permission) is a refusal; a full disk or an I/O error is a failure.
  CreateOutcome createNew(const std::string& path);
  // Creates a file without a name in folder, for reading and writing, where
  // the system offers that and can name it later (Linux with /proc): a run
  // killed before it names the file leaves nothing behind. False where it
  // cannot; nothing was made then.
  bool createNameless(const std::string& folder);
  // Gives a nameless file its first name, path; it stays open.
  LinkOutcome linkAs(const std::string& path);
  bool isOpen() const { return fd >= 0; }

  bool seek(uint64_t position);
  bool seekToEnd(uint64_t& position);
  // Whether the file position is known to be offset: a read there needs no
  // seek. Kernel copies leave the position alone.
  bool standsAt(uint64_t offset) const { return fd >= 0 && position == offset; }
  // Keeps reading until count bytes arrived, the file ended, or an error.
  ReadResult read(void* into, size_t count);
  // The same at offset, whatever the file position; it may leave the
  // position anywhere.
  ReadResult readAt(uint64_t offset, void* into, size_t count);
  // A hint, never a failure: Scattered turns the kernel's read-ahead off for
  // a reader that takes a few blocks here and there and lets the kernel copy
  // the rest; Sequential gives it back.
  void adviseReading(ReadPattern pattern);
  // A hint, never a failure: starts reading the range into the system's
  // cache without waiting, so that a read of it soon after does not wait
  // for the storage.
  void prefetch(uint64_t offset, uint64_t count);
  // All or nothing from the caller's view: false unless every byte was written.
  bool writeAt(uint64_t offset, const void* data, size_t count);
  // Asks the system only when the file is not already that long: some FAT
  // drivers refuse a truncate that does not shrink the file.
  bool truncate(uint64_t length);
  // Returns once the bytes are on the storage itself, past every cache the
  // platform lets us reach.
  bool flush();
  // The file system's block size for this file when it is a power of two of
  // at most kLargestSharedBlock, else 0: a sample placed to match it can share blocks.
  uint32_t blockSize() const;
  // Whether the file system can share blocks with another file (XFS, btrfs,
  // OpenZFS) or copy them on its server (NFS, SMB), where a kernel copy of
  // whole blocks moves no bytes.
  bool sharesBlocks() const;
  // What holds the file (storage.h). A hint, like prefetch: what it says
  // changes how the file is read, never what is found in it.
  StorageClass storageClass() const;
  // What this open file is now (see FileIdentity); false when the system
  // cannot say.
  bool identify(FileIdentity& identity) const;
  // Gives the file the last modification time modifiedSinceEpoch reads
  // (nanoseconds since 1970 UTC, kept to the system's own precision): an
  // offload's copy carries its source's (fault kind Write).
  bool setModified(int64_t nanosecondsSinceEpoch);
  // Closing can fail (delayed write errors on network and full disks), so it is reported.
  bool close();
  // Whether a write, copy or flush into this file failed for want of room
  // since it was made, and why.
  RoomShortage roomShortage() const { return shortage; }

 private:
  friend RangeCopy copyRange(CopyRoad& road, CopyBuffer buffer, File& source, uint64_t from,
                             File& target, uint64_t to, uint64_t count);
  // Copies bytes between two open files inside the kernel, without bringing
  // them into the tool's memory; on copy-on-write file systems whole blocks
  // are shared rather than copied. Unsupported: this system, these two
  // files or this file system cannot do it (nothing was copied); Failed: an
  // I/O error or a source that ended early, after which the target may hold
  // some of the bytes. blockSize is the target's where it shares blocks,
  // else 0: the bytes before the next block boundary then go in a call of
  // their own, so that the rest can be shared. Only copyRange calls it.
  static CopyOutcome copyBetween(File& source, uint64_t sourceOffset, File& target,
                                 uint64_t targetOffset, uint64_t count, uint32_t blockSize);
  friend bool openFromStorage(const File& written, const std::string& name, StorageReader& reader);
  friend ReadResult readFromStorage(StorageReader& reader, uint64_t offset, void* into,
                                    size_t count);
  void noteFailedWrite();
  int fd = -1;
  uint64_t position = UINT64_MAX;  // unknown
  RoomShortage shortage = RoomShortage::None;
};

CopyRoad copyRoadInto(const File& target);

// Copies count bytes of source at from to target at to, on road: inside the
// kernel in large pieces where it can, else through buffer, a buffer's
// worth at a time, each read whole before it is written, so that memory
// stays the same whatever the size. A piece the kernel failed to copy is
// done again through the buffer, so that its failure shows up as what it
// is: a read or a write error, or the end of the source. A copy of a
// buffer's worth or less is one piece either way. Stops between pieces
// once an interruption is pending. With no buffer (noCopyBuffer), for a
// range its caller already cut at the target's blocks (a run's whole
// blocks), the range is one kernel copy or none: where the kernel does not
// copy it whole, nothing tells a read error from a write error, and the
// copy ends WriteFailed, the target perhaps holding some of it. Either way,
// where the system cannot copy between the files at all, the road leaves
// the kernel for good.
RangeCopy copyRange(CopyRoad& road, CopyBuffer buffer, File& source, uint64_t from, File& target,
                    uint64_t to, uint64_t count);
// Reads count bytes of source at from into bytes, as copyRange reads a
// piece: only ReadFailed, SourceEnded or Copied.
RangeCopy readRange(File& source, uint64_t from, uint8_t* bytes, size_t count);

// Reading a file the run wrote back from the storage rather than from the
// system's cache, so that a check of its bytes proves what reached the
// disk (read_back.cpp, over read_back_posix.cpp and read_back_win32.cpp).
// Reads go through a buffer, at offsets and in sizes aligned to this, which
// every system's uncached reads accept.
constexpr size_t kStorageReadAlignment = 4096;
struct StorageReader {
  File file;
  // Reads bypass the cache (O_DIRECT, F_NOCACHE, no buffering) and must
  // be aligned; else the file's cached pages were dropped before reading.
  bool direct = false;
};
// Opens reader on the file that written holds, after written.flush(): by
// the open file itself where the system can (a file without a name too),
// else by name, its name. The file's pages the system still caches are
// dropped, or the reads bypass them. False when no reader could be opened,
// or the one opened is not written's file (fault kind ReadBack).
bool openFromStorage(const File& written, const std::string& name, StorageReader& reader);
// Reads up to count bytes at offset from the storage into into (each of the
// three aligned to kStorageReadAlignment, which the caller's buffer is).
// Fewer than count only at the end of the file; failed on an I/O error.
ReadResult readFromStorage(StorageReader& reader, uint64_t offset, void* into, size_t count);

enum class RenameOutcome { Renamed, NameRefused, Failed };
// NameRefused: the file system will not hold the new name (too long, or
// characters it cannot store).
RenameOutcome renameReplacing(const std::string& from, const std::string& to);
// False when the file could not be removed; it may still be there.
bool removeFile(const std::string& path);
// Removes a folder only while it is empty; false when it was not removed
// (not empty, or the system refused), and it is then as it was.
bool removeEmptyFolder(const std::string& path);
// False for anything but a folder, and when the system could not look.
bool isFolder(const std::string& path);
// Makes the folder's entries (a rename into it) durable. A file system that
// cannot flush a folder at all is not an error; an I/O error is.
bool flushFolder(const std::string& folder);

// What may be done in a folder.
enum class FolderAccess { Writable, ReadOnly, Missing };
// ReadOnly: a read-only mount or medium, or no permission to add a file.
FolderAccess folderAccess(const std::string& folder);
// Makes one folder (its parent must exist). NameTaken when something is
// there already.
CreateOutcome makeFolder(const std::string& path);
// The absolute form of path, or path itself when it cannot be had.
std::string absolutePath(const std::string& path);
// The size of the file at path; false when it cannot be opened.
bool fileSize(const std::string& path, uint64_t& size);

// What stands at a name, without following a link there.
struct EntryInfo {
  bool exists = false;
  bool isFolder = false;
  bool isFile = false;      // a plain file, not a link, folder or device
  bool isReadOnly = false;  // a plain file its owner may not write
  // The file system refused even to look the name up: too long for it, or
  // characters it cannot hold. The file system's word, not a guess of ours.
  bool nameRefused = false;
  // The system could not look (an I/O error, no permission to search the
  // folder): whether anything stands there is unknown.
  bool lookFailed = false;
};
EntryInfo inspectEntry(const std::string& path);
// What the file at path (a link followed, as an open follows it) is now;
// false when it is gone or the system cannot say.
bool identifyEntry(const std::string& path, FileIdentity& identity);
// Whether file, opened by name, is no longer the file of the size and age
// that opened describes: a copy still being written, or a new copy put in
// its place, changes one of them. Looked at through the open file and
// through its name, since a copy that replaces the file leaves the open one
// as it was. A look that fails proves nothing, and counts as a change.
bool changedSince(const FileIdentity& opened, const File& file, const std::string& name);
// The identity's last modification in nanoseconds since 1970-01-01 UTC,
// whatever the system's own unit.
int64_t modifiedSinceEpoch(const FileIdentity& identity);

// What a file is on its disk, looked at again on a later run to tell that
// nothing touched it since: a byte written with the modification time put
// back still moves its status change, and a file put in its place is
// another file (device and inode; volume serial and file index on
// Windows). Times in nanoseconds since 1970-01-01 UTC.
struct EntryFacts {
  uint64_t device = 0;
  uint64_t fileId = 0;
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;  // the last change of its status (ctime; ChangeTime on Windows)
  bool operator==(const EntryFacts& other) const {
    return device == other.device && fileId == other.fileId && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
  bool operator!=(const EntryFacts& other) const { return !(*this == other); }
};
// The facts of the file at path, a link there followed; false when it is
// gone or the system cannot say (fault kind Examine).
bool examineEntry(const std::string& path, EntryFacts& facts);

// One run per folder: the lock is held while the FolderLock lives, and the
// system drops it when the process ends however it ends, so no stale lock
// can stay behind.
struct FolderLock {
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  int64_t handle = -1;
};
// Unavailable: the file system (or the system) cannot lock this folder; the
// run may go on, but cannot know it is alone.
enum class FolderLockOutcome { Held, HeldByAnotherRun, Unavailable };
FolderLockOutcome lockFolder(FolderLock& lock, const std::string& folder);

struct PathParts {
  std::string folder;  // with its trailing separator, or empty for a bare name
  std::string name;
};
PathParts splitPath(const std::string& path);

// Which volume a path lies on, as the system knows it across mounts and
// reader slots: a file system's UUID, or a FAT or exFAT volume's serial
// number, and its label; either is "" where the system does not say (a
// card read through FUSE, a Linux without /dev/disk). A card reformatted
// or another card mounted at the same place shows another id.
struct VolumeInfo {
  std::string id;
  std::string label;
};
// False when the system could not look at path at all (fault kind Inspect).
bool describeVolume(const std::string& path, VolumeInfo& volume);

// Differs between processes running at the same time.
uint64_t currentProcessId();

// Names the recording-folder listing never takes as inputs: those whose
// second character is '_', the form of the tool's outputs and temporaries.
bool isIgnoredByListing(const std::string& name);
// Calls visit with each entry's name (valid only during the call) and
// context, in the order the listing yields them. False when the folder
// cannot be opened for listing, or reading or closing the listing fails
// part-way: the entries visited by then are not the whole folder.
using EntryVisitor = void (*)(const char* name, void* context);
bool forEachFolderEntry(const std::string& folder, EntryVisitor visit, void* context);
