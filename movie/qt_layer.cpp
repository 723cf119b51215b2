// The call layer over our movie file writer: object lifetimes, the start
// counts, the sample table kept as samples arrive, and the finished file.
#include "movie/qt_layer.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace {

std::mutex gStartMutex;
uint64_t gStartCount = 0;
uint64_t gEnterCount = 0;
QtErr gMoviesError = kQtNoErr;

// A copy that fails for want of memory leaves to as it was.
bool copyBytes(Bytes& to, const Bytes& from) {
  if (!reserveNothrow(to, from.size())) return false;
  to.assign(from.begin(), from.end());
  return true;
}

QtErr setMoviesError(QtErr error) {
  gMoviesError = error;
  return error;
}

struct Extension {
  FourCC property;
  uint32_t size;
  FourCC atomType;
};
// 'nclc' is handed over as a property but lives in the file as a 'colr' atom.
constexpr Extension kExtensions[] = {{fourCC("pasp"), 8, fourCC("pasp")},
                                     {fourCC("nclc"), 10, fourCC("colr")},
                                     {fourCC("fiel"), 2, fourCC("fiel")}};

const Extension* findExtension(FourCC property, uint32_t size) {
  for (const Extension& extension : kExtensions) {
    if (extension.property == property && extension.size == size) return &extension;
  }
  return nullptr;
}

QtDataHandler* storageOf(const QtMedia* media) {
  if (media->track == nullptr || media->track->movie == nullptr) return nullptr;
  return media->track->movie->storage;
}

// A failed sample may have left bytes past the movie's end; the file is cut
// last, and only when it is longer than the movie (the file layer asks its
// length): some FAT drivers refuse a truncate that changes nothing, and one
// (fusefat) grows a file cut after a full disk back on its next write.
bool writeFinishedMovie(QtDataHandler& storage, const Bytes& moov) {
  const uint64_t end = storage.dataEnd + moov.size();
  const std::array<uint8_t, 16> header = mdatHeader(storage.dataEnd - kSampleDataOffset);
  File& file = storage.output.file;
  return file.writeAt(storage.dataEnd, moov.data(), moov.size()) &&
         file.writeAt(kMdatHeaderOffset, header.data(), header.size()) && file.truncate(end);
}

}  // namespace

QtErr qtInitialize(uint32_t) {
  std::lock_guard<std::mutex> lock(gStartMutex);
  ++gStartCount;
  return kQtNoErr;
}

void qtTerminate() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (gStartCount > 0) --gStartCount;
}

QtErr qtEnterMovies() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (gStartCount == 0) return kQtNotEnteredErr;
  ++gEnterCount;
  return kQtNoErr;
}

void qtExitMovies() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (gEnterCount > 0) --gEnterCount;
}

QtErr qtGetMoviesError() {
  return gMoviesError;
}

QtErr qtNewDataReferenceFromPath(const std::string& path, QtHandle*& dataRef,
                                 uint32_t& dataRefType) {
  if (path.empty() || path.find('\0') != std::string::npos) return kQtParamErr;
  std::unique_ptr<QtHandle> handle(new (std::nothrow) QtHandle);
  if (handle == nullptr || !reserveNothrow(handle->bytes, path.size())) return kQtMemFullErr;
  handle->bytes.assign(path.begin(), path.end());
  dataRef = handle.release();
  dataRefType = kQtAliasDataRef;
  return kQtNoErr;
}

// The existing file at the final name is never opened: the movie is written
// under a temporary name and renamed over it, so a link there is replaced
// rather than written through.
QtErr qtCreateMovieStorage(const QtHandle* dataRef, uint32_t dataRefType, FourCC, int16_t, uint32_t,
                           QtDataHandler*& storage, QtMovie*& movie) {
  if (dataRef == nullptr || dataRefType != kQtAliasDataRef) return kQtParamErr;
  const std::string finalPath(dataRef->bytes.begin(), dataRef->bytes.end());
  std::unique_ptr<QtDataHandler> opened(new (std::nothrow) QtDataHandler);
  std::unique_ptr<QtMovie> created(new (std::nothrow) QtMovie);
  if (opened == nullptr || created == nullptr) return kQtMemFullErr;
  switch (beginOutput(opened->output, finalPath)) {
    case BeginOutcome::Begun:
      break;
    case BeginOutcome::Refused:
      return kQtWritePermissionErr;
    case BeginOutcome::NameRefused:
      return kQtNameRefusedErr;
    case BeginOutcome::Failed:
      return kQtIoErr;
  }
  const std::array<uint8_t, kSampleDataOffset> start = movieFileStart();
  if (!opened->output.file.writeAt(0, start.data(), start.size())) {
    abandonOutput(opened->output);
    return kQtIoErr;
  }
  if (opened->output.file.sharesBlocks()) opened->sharedBlock = opened->output.file.blockSize();
  opened->movie = created.get();
  created->storage = opened.get();
  storage = opened.release();
  movie = created.release();
  return kQtNoErr;
}

void qtSetMovieTimeScale(QtMovie* movie, int32_t timeScale) {
  if (movie == nullptr || timeScale <= 0) return;
  movie->timeScale = timeScale;
}

QtTrack* qtNewMovieTrack(QtMovie* movie, int64_t width, int64_t height, int16_t volume) {
  if (movie == nullptr) {
    setMoviesError(kQtInvalidMovieErr);
    return nullptr;
  }
  const bool sizeFits =
      width >= 1 && width <= kQtLargestTrackSide && height >= 1 && height <= kQtLargestTrackSide;
  if (movie->track != nullptr || !sizeFits) {
    setMoviesError(kQtParamErr);
    return nullptr;
  }
  auto* track = new (std::nothrow) QtTrack;
  if (track == nullptr) {
    setMoviesError(kQtMemFullErr);
    return nullptr;
  }
  track->header.width = static_cast<uint32_t>(width);
  track->header.height = static_cast<uint32_t>(height);
  track->header.volume = volume;
  track->movie = movie;
  movie->track = track;
  setMoviesError(kQtNoErr);
  return track;
}

QtMedia* qtNewTrackMedia(QtTrack* track, FourCC mediaType, int32_t timeScale,
                         const QtHandle* dataRef, uint32_t) {
  if (track == nullptr) {
    setMoviesError(kQtInvalidTrackErr);
    return nullptr;
  }
  // Only video whose samples live in the movie's own file can be written.
  if (track->media != nullptr || mediaType != kQtVideoMedia || timeScale <= 0 ||
      dataRef != nullptr) {
    setMoviesError(kQtParamErr);
    return nullptr;
  }
  auto* media = new (std::nothrow) QtMedia;
  if (media == nullptr) {
    setMoviesError(kQtMemFullErr);
    return nullptr;
  }
  media->table.type = mediaType;
  media->table.timeScale = timeScale;
  media->track = track;
  track->media = media;
  setMoviesError(kQtNoErr);
  return media;
}

QtHandle* qtNewHandleClear(size_t size) {
  std::unique_ptr<QtHandle> handle(new (std::nothrow) QtHandle);
  if (handle == nullptr || !reserveNothrow(handle->bytes, size)) return nullptr;
  handle->bytes.assign(size, 0);
  return handle.release();
}

QtErr qtImageDescriptionSetProperty(QtHandle* description, FourCC propertyClass, FourCC property,
                                    uint32_t size, const uint8_t* payload) {
  if (description == nullptr || description->bytes.size() < 16 || payload == nullptr) {
    return kQtParamErr;
  }
  const Extension* extension = findExtension(property, size);
  if (propertyClass != kQtDescriptionClass || extension == nullptr) return kQtParamErr;
  if (!reserveMore(description->bytes, 8 + size)) return kQtMemFullErr;  // the atom's header too
  appendDescriptionExtension(description->bytes, extension->atomType, payload, size);
  return kQtNoErr;
}

QtErr qtBeginMediaEdits(QtMedia* media, const QtHandle* description) {
  if (media == nullptr) return kQtInvalidMediaErr;
  if (description != nullptr) {
    if (description->bytes.size() < 16) return kQtBadImageDescriptionErr;
    if (media->table.description.empty() &&
        !copyBytes(media->table.description, description->bytes)) {
      return kQtMemFullErr;
    }
  }
  media->editing = true;
  return kQtNoErr;
}

QtErr qtEndMediaEdits(QtMedia* media) {
  if (media == nullptr) return kQtInvalidMediaErr;
  media->editing = false;
  return kQtNoErr;
}

QtErr qtSetMediaSampleDescription(QtMedia* media, const QtHandle* description) {
  if (media == nullptr) return kQtInvalidMediaErr;
  if (description == nullptr || description->bytes.size() < 16) return kQtBadImageDescriptionErr;
  if (!media->table.description.empty()) return kQtParamErr;  // a media of ours carries one
  Bytes& entry = media->table.description;
  if (!copyBytes(entry, description->bytes)) return kQtMemFullErr;
  if (get32be(entry.data()) == 0) store32be(entry.data(), static_cast<uint32_t>(entry.size()));
  return kQtNoErr;
}

namespace {

// The sample table grows by half at a time; when memory is too short for
// that, by a sixteenth, so that a run short of memory still indexes what it can.
bool roomForMoreSamples(std::vector<SampleRef>& samples, size_t more) {
  const size_t count = samples.size();
  if (samples.capacity() - count >= more) return true;
  return reserveNothrow(samples, count + std::max({count / 2, more, size_t{4096}})) ||
         reserveNothrow(samples, count + std::max(count / 16 + 1, more));
}

// The media a sample may be added to, with its storage; null with why.
// The storage that count more samples of decodeDuration may be added to;
// null with why.
QtDataHandler* acceptingStorage(QtMedia* media, const QtHandle* description, int64_t decodeDuration,
                                uint64_t count, QtErr& why) {
  why = kQtInvalidMediaErr;
  if (media == nullptr) return nullptr;
  why = kQtMediaNotEditingErr;
  if (!media->editing) return nullptr;
  QtDataHandler* storage = storageOf(media);
  why = kQtInvalidMovieErr;
  if (storage == nullptr || !storage->output.file.isOpen()) return nullptr;
  MediaTable& table = media->table;
  why = kQtMemFullErr;
  if (description != nullptr && table.description.empty() &&
      !copyBytes(table.description, description->bytes)) {
    return nullptr;
  }
  why = kQtBadImageDescriptionErr;
  if (table.description.empty()) return nullptr;
  if (description != nullptr && description->bytes != table.description) {
    return nullptr;  // a media of ours carries one description
  }
  why = kQtParamErr;
  if (count > UINT32_MAX - table.samples.size()) return nullptr;
  if (decodeDuration <= 0 || decodeDuration > INT32_MAX) return nullptr;
  // The table holds one duration for all samples, as every frame lasts as long.
  if (!table.samples.empty() && decodeDuration != table.sampleDuration) return nullptr;
  // The table grows before the samples' bytes are written, so that a table
  // that cannot grow costs those samples and nothing else.
  why = kQtMemFullErr;
  if (!roomForMoreSamples(table.samples, static_cast<size_t>(count))) return nullptr;
  why = kQtNoErr;
  return storage;
}

// Zeros whatever a failed sample left in the gap before offset.
bool clearGap(QtDataHandler& storage, uint64_t offset) {
  const uint64_t end = std::min(offset, storage.fileEnd);
  static const uint8_t kZeros[4096] = {};
  for (uint64_t at = storage.dataEnd; at < end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(end - at, sizeof kZeros));
    if (!storage.output.file.writeAt(at, kZeros, count)) return false;
    at += count;
  }
  return true;
}

// A sample that failed may have left some of its bytes; they are cut off
// where the file can be shortened, and otherwise zeroed before they could
// show through a later gap.
void forgetFailedSample(QtDataHandler& storage, uint64_t offset, uint64_t size) {
  storage.fileEnd = std::max(storage.fileEnd, offset + size);
  if (storage.output.file.truncate(storage.dataEnd)) storage.fileEnd = storage.dataEnd;
}

// The kernel keeps written bytes in memory until it must write them; a movie
// flushed only at its end would then be written after all the reading, where
// both could have gone on at once.
constexpr uint64_t kWritebackStep = uint64_t{32} << 20;

void indexSample(QtDataHandler& storage, MediaTable& table, uint64_t offset, uint32_t size,
                 int64_t decodeDuration) {
  table.sampleDuration = static_cast<uint32_t>(decodeDuration);
  table.samples.push_back({offset, size});
  storage.dataEnd = offset + size;
  storage.fileEnd = std::max(storage.fileEnd, storage.dataEnd);
}

// Bytes that went to the movie other than by sharing blocks: once enough of
// them wait in memory, their writing to the disk is started.
void noteWritten(QtDataHandler& storage, uint64_t count) {
  storage.writtenSince += count;
  if (storage.writtenSince < kWritebackStep) return;
  storage.output.file.startWriteback(storage.writebackFrom,
                                     storage.dataEnd - storage.writebackFrom);
  storage.writebackFrom = storage.dataEnd;
  storage.writtenSince = 0;
}

QtErr addSample(QtMedia* media, const QtSampleOrigin* origin, const uint8_t* data, int64_t size,
                int64_t decodeDuration, const QtHandle* description, int64_t* decodeTime) {
  QtErr why = kQtNoErr;
  QtDataHandler* storage = acceptingStorage(media, description, decodeDuration, 1, why);
  if (storage == nullptr) return why;
  if (size <= 0 || size > INT32_MAX) return kQtParamErr;
  if (data == nullptr && (origin == nullptr || origin->file == nullptr)) return kQtParamErr;
  const uint64_t bytes = static_cast<uint64_t>(size);
  const uint64_t sourceOffset = origin != nullptr ? origin->offset : storage->dataEnd;
  const uint64_t offset = placeSample(storage->dataEnd, sourceOffset, bytes, storage->sharedBlock);
  if (!clearGap(*storage, offset)) return kQtIoErr;
  if (data != nullptr) {
    if (!storage->output.file.writeAt(offset, data, static_cast<size_t>(size))) {
      forgetFailedSample(*storage, offset, bytes);
      return kQtIoErr;
    }
  } else {
    switch (copyBetween(*origin->file, origin->offset, storage->output.file, offset, bytes,
                        storage->sharedBlock)) {
      case CopyOutcome::Copied:
        break;
      case CopyOutcome::Unsupported:
        return kQtKernelCopyRefusedErr;
      case CopyOutcome::Failed:
        forgetFailedSample(*storage, offset, bytes);
        return kQtIoErr;
    }
  }
  if (decodeTime != nullptr) *decodeTime = static_cast<int64_t>(mediaDuration(media->table));
  indexSample(*storage, media->table, offset, static_cast<uint32_t>(size), decodeDuration);
  // A kernel copy where blocks are shared shares the most of a sample.
  if (data != nullptr || storage->sharedBlock == 0) noteWritten(*storage, bytes);
  return kQtNoErr;
}

// The block a run's partial blocks are cut by: the shared one, where the
// run lies in the movie a whole number of blocks from where it lies in the
// source; otherwise none, and the kernel copies it all.
uint32_t cuttingBlock(const QtDataHandler& storage, const SampleRun& run) {
  const uint32_t block = storage.sharedBlock;
  if (block == 0 || (run.movieStart - run.sourceStart) % block != 0) return 0;
  return block;
}

bool isWellFormed(const SampleRun& run) {
  if (run.samples.empty() || run.samples.front().sourceOffset != run.sourceStart) return false;
  uint64_t end = run.sourceStart;
  for (const SampleSpan& sample : run.samples) {
    if (sample.size == 0 || sample.size > INT32_MAX || sample.sourceOffset < end) return false;
    end = sample.sourceOffset + sample.size;
  }
  return end - run.sourceStart == run.length;
}

CopyOutcome moveRun(QtDataHandler& storage, const SampleRun& run, File& source, const uint8_t* head,
                    const uint8_t* tail, const RunSplit& split) {
  File& movie = storage.output.file;
  const uint64_t end = run.movieStart + run.length;
  const uint64_t headBytes = split.sharedFrom - run.movieStart;
  const uint64_t tailBytes = end - split.sharedTo;
  // In file order, so that the file never has a hole for a clone to fill.
  if (headBytes > 0 && !movie.writeAt(run.movieStart, head, static_cast<size_t>(headBytes))) {
    return CopyOutcome::Failed;
  }
  if (split.sharedTo > split.sharedFrom) {
    const CopyOutcome copied = copyBetween(source, run.sourceStart + headBytes, movie,
                                           split.sharedFrom, split.sharedTo - split.sharedFrom, 0);
    if (copied != CopyOutcome::Copied) return copied;
  }
  if (tailBytes > 0 && !movie.writeAt(split.sharedTo, tail, static_cast<size_t>(tailBytes))) {
    return CopyOutcome::Failed;
  }
  return CopyOutcome::Copied;
}

}  // namespace

bool extendRun(const QtMedia* media, SampleRun& run, uint64_t sourceOffset, uint32_t size) {
  const QtDataHandler* storage = media != nullptr ? storageOf(media) : nullptr;
  if (storage == nullptr || size == 0) return false;
  const uint64_t after = run.samples.empty() ? storage->dataEnd : run.movieStart + run.length;
  const uint64_t offset = placeSample(after, sourceOffset, size, storage->sharedBlock);
  if (run.samples.empty()) {
    run.sourceStart = sourceOffset;
    run.movieStart = offset;
  } else if (sourceOffset < run.sourceStart + run.length ||
             offset - run.movieStart != sourceOffset - run.sourceStart) {
    return false;
  }
  run.samples.push_back({sourceOffset, size});
  run.length = sourceOffset + size - run.sourceStart;
  return true;
}

RunSplit runSplitOf(const QtMedia* media, const SampleRun& run) {
  const QtDataHandler* storage = media != nullptr ? storageOf(media) : nullptr;
  const uint32_t block = storage != nullptr ? cuttingBlock(*storage, run) : 0;
  return splitRun(run.movieStart, run.length, block);
}

RunOutcome addSampleRun(QtMedia* media, const SampleRun& run, File& source, const uint8_t* head,
                        const uint8_t* tail, int64_t decodeDuration, const QtHandle* description) {
  QtErr why = kQtNoErr;
  QtDataHandler* storage =
      acceptingStorage(media, description, decodeDuration, run.samples.size(), why);
  if (storage == nullptr || !isWellFormed(run) || run.movieStart < storage->dataEnd) {
    return RunOutcome::Failed;
  }
  const RunSplit split = splitRun(run.movieStart, run.length, cuttingBlock(*storage, run));
  if ((split.sharedFrom > run.movieStart && head == nullptr) ||
      (split.sharedTo < run.movieStart + run.length && tail == nullptr)) {
    return RunOutcome::Failed;
  }
  if (!clearGap(*storage, run.movieStart)) return RunOutcome::Failed;
  switch (moveRun(*storage, run, source, head, tail, split)) {
    case CopyOutcome::Copied:
      break;
    case CopyOutcome::Unsupported:
      forgetFailedSample(*storage, run.movieStart, run.length);
      return RunOutcome::Unsupported;
    case CopyOutcome::Failed:
      forgetFailedSample(*storage, run.movieStart, run.length);
      return RunOutcome::Failed;
  }
  for (const SampleSpan& sample : run.samples) {
    indexSample(*storage, media->table, run.movieStart + (sample.sourceOffset - run.sourceStart),
                sample.size, decodeDuration);
  }
  const bool shared = cuttingBlock(*storage, run) != 0;
  noteWritten(*storage, shared ? run.length - (split.sharedTo - split.sharedFrom) : run.length);
  return RunOutcome::Added;
}

QtErr qtAddMediaSample(QtMedia* media, const uint8_t* data, int64_t size, int64_t decodeDuration,
                       int64_t displayOffset, const QtHandle* description, int64_t sampleCount,
                       uint32_t sampleFlags, int64_t* decodeTime) {
  // One sync sample at a time, shown in decode order: the table has no room
  // for anything else.
  if (data == nullptr || displayOffset != 0 || sampleCount != 1 || sampleFlags != 0) {
    return media == nullptr ? kQtInvalidMediaErr : kQtParamErr;
  }
  return addSample(media, nullptr, data, size, decodeDuration, description, decodeTime);
}

QtErr qtAddMediaSampleFrom(QtMedia* media, const QtSampleOrigin& origin, const uint8_t* data,
                           int64_t size, int64_t decodeDuration, const QtHandle* description) {
  return addSample(media, &origin, data, size, decodeDuration, description, nullptr);
}

int64_t qtGetMediaDuration(const QtMedia* media) {
  if (media == nullptr) return 0;
  return static_cast<int64_t>(mediaDuration(media->table));
}

// One edit at the start of the track is all our tracks hold; an empty
// insertion adds nothing.
QtErr qtInsertMediaIntoTrack(QtTrack* track, int64_t trackStart, int64_t mediaTime,
                             int64_t duration, uint32_t rate) {
  if (track == nullptr) return kQtInvalidTrackErr;
  if (track->media == nullptr) return kQtInvalidMediaErr;
  if (trackStart != 0 || track->header.hasEdit || mediaTime < 0 || duration < 0) {
    return kQtParamErr;
  }
  if (duration == 0) return kQtNoErr;
  const MediaTable& table = track->media->table;
  if (static_cast<uint64_t>(mediaTime) + static_cast<uint64_t>(duration) > mediaDuration(table)) {
    return kQtParamErr;
  }
  // The movie writer gives its movie and media one time scale, so a media
  // duration is already the edit's duration in the movie.
  track->header.hasEdit = true;
  track->header.editDuration = static_cast<uint64_t>(duration);
  track->header.editMediaTime = mediaTime;
  track->header.editRate = rate;
  return kQtNoErr;
}

QtErr qtAddMovieToStorage(QtMovie* movie, QtDataHandler* storage) {
  if (movie == nullptr) return kQtInvalidMovieErr;
  if (storage == nullptr || storage->movie != movie) return kQtParamErr;
  if (!storage->output.file.isOpen()) return kQtIoErr;
  const QtTrack* track = movie->track;
  const QtMedia* media = track != nullptr ? track->media : nullptr;
  MovieHeader header;
  header.timeScale = movie->timeScale;
  header.duration = track != nullptr && track->header.hasEdit ? track->header.editDuration : 0;
  header.nextTrackId = track != nullptr ? track->header.id + 1 : 1;
  Bytes moov;
  if (!buildMoov(header, track != nullptr ? &track->header : nullptr,
                 media != nullptr ? &media->table : nullptr, moov)) {
    return kQtMemFullErr;
  }
  storage->movieWritten = writeFinishedMovie(*storage, moov);
  return storage->movieWritten ? kQtNoErr : kQtIoErr;
}

QtErr qtCloseMovieStorage(QtDataHandler* storage, PendingOutput* handOver) {
  if (storage == nullptr) return kQtParamErr;
  QtErr result = kQtIoErr;
  if (handOver != nullptr) {
    *handOver = std::move(storage->output);
    if (storage->movieWritten) result = kQtNoErr;
  } else if (!storage->movieWritten) {
    abandonOutput(storage->output);
  } else {
    switch (commitOutput(storage->output, storage->replaceExisting)) {
      case CommitOutcome::Published:
        result = kQtNoErr;
        break;
      case CommitOutcome::NotFlushed:
        result = kQtFolderNotFlushedErr;
        break;
      case CommitOutcome::KeptExisting:
        result = kQtKeptExistingErr;
        break;
      case CommitOutcome::NameRefused:
        result = kQtNameRefusedErr;
        break;
      case CommitOutcome::WriteFailed:
      case CommitOutcome::RenameFailed:
      case CommitOutcome::Interrupted:
        result = kQtIoErr;
        break;
    }
  }
  if (storage->movie != nullptr) storage->movie->storage = nullptr;
  delete storage;
  return result;
}

void qtDisposeHandle(QtHandle* handle) {
  delete handle;
}

void qtDisposeTrackMedia(QtMedia* media) {
  if (media == nullptr) return;
  if (media->track != nullptr) media->track->media = nullptr;
  delete media;
}

void qtDisposeMovieTrack(QtTrack* track) {
  if (track == nullptr) return;
  if (track->media != nullptr) track->media->track = nullptr;
  if (track->movie != nullptr) track->movie->track = nullptr;
  delete track;
}

void qtDisposeMovie(QtMovie* movie) {
  if (movie == nullptr) return;
  if (movie->storage != nullptr) movie->storage->movie = nullptr;
  if (movie->track != nullptr) movie->track->movie = nullptr;
  delete movie;
}
