// The portable core of the folder half of the file door: the fault hooks
// and the outcome a caller sees of the calls on folders and on entries by
// their path, over the calls each platform provides (file_system.h).
#include "platform/file.h"
#include "platform/file_system.h"

namespace sys = system_calls;

FolderLock::~FolderLock() {
  if (handle >= 0) sys::unlockFolder(handle);
}

// An injected fault stands for a file system that cannot lock.
FolderLockOutcome lockFolder(FolderLock& lock, const std::string& folder) {
  if (lock.handle >= 0) return FolderLockOutcome::Held;
  if (faultHits(FaultOp::Lock)) return FolderLockOutcome::Unavailable;
  return sys::lockFolder(folder.empty() ? "." : folder, lock.handle);
}

bool forEachFolderEntry(const std::string& folder, EntryVisitor visit, void* context) {
  if (faultHits(FaultOp::List)) return false;
  sys::FolderListing* listing = sys::openListing(folder);
  if (listing == nullptr) return false;
  for (;;) {
    const char* name = nullptr;
    const sys::ListingRead read =
        faultHits(FaultOp::List) ? sys::ListingRead::Failed : sys::readListing(listing, name);
    switch (read) {
      case sys::ListingRead::Entry:
        visit(name, context);
        continue;
      case sys::ListingRead::End: {
        const bool injected = faultHits(FaultOp::List);
        return sys::closeListing(listing) && !injected;
      }
      case sys::ListingRead::Failed:
        sys::closeListing(listing);
        return false;
    }
  }
}

bool flushFolder(const std::string& folder) {
  if (faultHits(FaultOp::Flush)) return false;
  return sys::flushFolderEntries(folder);
}

bool removeFile(const std::string& path) {
  if (path.empty() || faultHits(FaultOp::Remove)) return false;
  return sys::removeEntry(path);
}

bool removeEmptyFolder(const std::string& path) {
  if (path.empty() || faultHits(FaultOp::Remove)) return false;
  return sys::removeEmptyFolderEntry(path);
}

// An injected fault is a look that failed: nothing is known of the name.
EntryInfo inspectEntry(const std::string& path) {
  if (faultHits(FaultOp::Inspect)) {
    EntryInfo unknown;
    unknown.lookFailed = true;
    return unknown;
  }
  return sys::inspectPath(path);
}

bool isFolder(const std::string& path) {
  if (faultHits(FaultOp::Inspect)) return false;
  return sys::isFolderPath(path);
}

// A look that failed: the folder may as well not be there.
FolderAccess folderAccess(const std::string& folder) {
  if (faultHits(FaultOp::Inspect)) return FolderAccess::Missing;
  return sys::accessOfFolder(folder);
}

// An injected fault is the storage failing, not a refusal.
CreateOutcome makeFolder(const std::string& path) {
  if (faultHits(FaultOp::Create)) return CreateOutcome::Failed;
  return sys::createFolder(path);
}

std::string absolutePath(const std::string& path) {
  std::string absolute;
  if (faultHits(FaultOp::Inspect) || !sys::absoluteForm(path, absolute)) return path;
  return absolute;
}

bool fileSize(const std::string& path, uint64_t& size) {
  if (faultHits(FaultOp::Inspect)) return false;
  return sys::sizeAtPath(path, size);
}

bool describeVolume(const std::string& path, VolumeInfo& volume) {
  volume = VolumeInfo();
  if (faultHits(FaultOp::Inspect)) return false;
  return sys::volumeOf(path, volume);
}
